// What the tools that load a real agent share (bench_service, soak):
// sessions of the demo user against an agent the tests' harness started,
// and the agent's resources as /proc shows them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/ombrix_client.h"

namespace ombrix::bench {

// A connection (logged in as the demo user when logIn), or null with the
// reason in error.
std::unique_ptr<client::Connection> openSession(const std::string& host, const std::string& port, bool logIn,
                                                std::string& error, const client::TlsOptions& tls = {});

// Asks for a data command until the agent has a sample (rc 0), for at most
// 20 s; 0 with its record, or the last code (-30 when no sample came).
int awaitSample(client::Connection& c, std::uint32_t command, std::vector<unsigned char>& record);

// -1 for what could not be read.
struct Resources {
  long residentKiB = -1;  // VmRSS of /proc/PID/status
  int descriptors = -1;   // entries of /proc/PID/fd
  int threads = -1;       // entries of /proc/PID/task
};
Resources resourcesOf(pid_t pid);

}  // namespace ombrix::bench
