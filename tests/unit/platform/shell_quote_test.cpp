/*
 * Checks the quoting of text for a shell command line, first by its exact form, then by having
 * printf print the quoted text back.
 */
#include "agent/platform/shell_quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "agent/platform/run_buffer.h"

namespace ombrix {
namespace {

TEST(ShellQuote, SingleQuotesWithEscapedQuotes) {
  EXPECT_EQ(shellQuote("eth0"), "'eth0'");
  EXPECT_EQ(shellQuote(""), "''");
  // A single quote closes the quoting, follows escaped, and opens it again.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

TEST(ShellQuote, HostileTextReachesTheCommandUnchanged) {
  const std::string_view hostile[] = {
      "",        "plain",          "it's",           "'",       "''",      "a b  c",    "$(echo pwned)",
      "`id`",    "$HOME ${PATH}",  "a\nb\n",         "\\",      "\\'",     "*",         "; echo pwned",
      "| cat",   "&& false",       "-n",             "%s %d",   "\"x\"",   "!$ !!",     "eth0'; echo pwned; '",
      "\t~root", "en\xc3\xa7", "#comment",
  };
  for (const std::string_view text : hostile) {
    ScopedRunBuffer rb;
    const std::string command = "printf %s " + shellQuote(text);
    EXPECT_EQ(runCmdToBuffer(command.c_str(), rb.get()), 0) << command;
    // The comparison goes by the byte count, so trailing newlines count: "a\nb\n" must come back
    // as four bytes.
    EXPECT_EQ(std::string_view(rb->buffer, static_cast<std::size_t>(rb->bytesInBuffer)), text) << command;
  }
}

}  // namespace
}  // namespace ombrix
