// The commands the agent runs inherit its environment, and with it the
// preloaded libraries they need (nss_wrapper answers hostname --fqdn), but
// not pam_wrapper, which the agent alone loads: under it every command
// would set up a PAM directory of its own under /tmp and race the others
// for its name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tests/integration/registry_harness.h"

namespace ombrix::test {
namespace {

TEST(AgentCommands, InheritThePreloadsOfTheEnvironmentButNotPamWrapper) {
  // hostname first on PATH: notes what its shell has loaded, then runs the
  // real one.
  const TempRoot bin;
  const auto hostname = bin.path() / "hostname";
  writeFile(hostname, "#!/bin/sh\ncat /proc/$$/maps >\"$OMBRIX_ROOT/hostname.maps\"\nexec /bin/hostname \"$@\"\n");
  ASSERT_EQ(::chmod(hostname.c_str(), 0755), 0);
  Hosts hosts;
  hosts.add("lpar4", "127.0.0.4");
  HostAgent agent(hosts, "lpar4", "127.0.0.4", 4, "", {{"PATH", bin.path().string() + ":" + std::getenv("PATH")}});
  ASSERT_TRUE(agent.service().serving());

  const std::string command = readFile(agent.service().root().path() / "hostname.maps");
  ASSERT_NE(command, "") << "hostname --fqdn did not run";
  EXPECT_EQ(command.find("libpam_wrapper"), std::string::npos);
  EXPECT_NE(command.find("libnss_wrapper"), std::string::npos);
  // The agent has it, and logs in through it.
  const std::string own = readFile("/proc/" + std::to_string(agent.service().agent().process().pid()) + "/maps");
  EXPECT_NE(own.find("libpam_wrapper"), std::string::npos);
  ServiceAgent::logInAsDemo(agent.connect());
}

}  // namespace
}  // namespace ombrix::test
