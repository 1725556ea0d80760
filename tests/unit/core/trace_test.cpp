/*
 * Checks the trace block writer and the hex dump by comparing the exact text they leave in a
 * captured stream. A PrintBuffer gathers the pieces of one block under a single line with the
 * thread's id, and the block is complete only when the buffer goes out of scope. The tests
 * therefore close that scope before they read the text. The dump tests go through the same buffer
 * and strip the thread line, so they compare rows only.
 */
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/trace.h"
#include "tests/support/capture_file.h"
#include <gtest/gtest.h>

namespace ombrix::test {
namespace {

using Capture = CaptureFile;

// Gives the id of the calling thread, so it fits only blocks written by that same thread.
std::string threadLine() {
  char line[16];
  std::snprintf(line, sizeof line, "[%08X]\n", THREAD_ID());
  return line;
}

// Without any text, even the thread line is left out.
TEST(PrintBuffer, EmptyBlockWritesNothing) {
  Capture out;
  { PrintBuffer pb(out.file()); }
  EXPECT_EQ(out.text(), "");
}

TEST(PrintBuffer, LargeBlockSpansChunksUnderOneThreadLine) {
  Capture out;
  std::string expected;
  {
    PrintBuffer pb(out.file());
    for (int i = 0; i < 100; ++i) {
      const std::string piece = "line " + std::to_string(i) + " " + std::string(90, 'a' + i % 26) + "\n";
      pb.printf("%s", piece.c_str());
      expected += piece;
    }
  }
  // Guards the test itself: the pieces are 98 or 99 characters long, 9890 in all, and must need
  // more than one chunk for the comparison to prove anything.
  EXPECT_GT(expected.size(), PrintBuffer::kTextSize);
  EXPECT_EQ(out.text(), threadLine() + expected);
}

TEST(PrintBuffer, PieceNeverRunsPastItsChunk) {
  Capture out;
  const std::string huge(5000, 'x');
  {
    PrintBuffer pb(out.file());
    pb.printf("%s", "head\n");
    pb.printf("%s", huge.c_str());  // cut at the end of the chunk
    pb.printf("%s", "tail\n");      // no room left: starts a new chunk
  }
  // Of the chunk, "head\n" takes 5 characters and one byte holds no text, so kTextSize - 6 of the
  // x's remain. The rest is dropped, not carried into the next chunk.
  EXPECT_EQ(out.text(), threadLine() + "head\n" + std::string(PrintBuffer::kTextSize - 1 - 5, 'x') + "tail\n");
}

TEST(PrintBuffer, BlocksOfThreadsNeverInterleave) {
  Capture out;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&out, t] {
      for (int b = 0; b < 50; ++b) {
        // Made anew in each turn, so that every turn writes a block of its own.
        PrintBuffer pb(out.file());
        for (int l = 0; l < 3; ++l) pb.printf("t%d b%d l%d\n", t, b, l);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = out.text();
  // Each thread line is followed by the three lines of one block.
  std::size_t pos = 0;
  int blocks = 0;
  while ((pos = text.find("]\n", pos)) != std::string::npos) {
    pos += 2;
    int t = -1, b = -1;
    ASSERT_EQ(std::sscanf(text.c_str() + pos, "t%d b%d l0\n", &t, &b), 2);
    const std::string block = "t" + std::to_string(t) + " b" + std::to_string(b);
    // Each line is the block's name plus 4 characters, such as " l0\n". For "t1 b7" that makes 3 *
    // (5 + 4) = 27 characters to compare.
    EXPECT_EQ(text.compare(pos, 3 * (block.size() + 4), block + " l0\n" + block + " l1\n" + block + " l2\n"), 0);
    ++blocks;
  }
  // 4 threads with 50 blocks each; a lost block would otherwise go unnoticed.
  EXPECT_EQ(blocks, 200);
}

std::string dump(const std::vector<unsigned char>& data, unsigned long offset, unsigned long length, int flags,
                 unsigned long address = 0) {
  Capture out;
  {
    PrintBuffer pb(out.file());
    printBufferAsHex(data.data(), address, length, offset, flags, pb);
  }
  return out.text().substr(threadLine().size());
}

// 40 bytes make rows of 16, 16 and 8. The short row is padded in both the hex and the text column,
// so the asterisks stay aligned.
TEST(HexDump, FortyBytesMakeThreeLines) {
  std::vector<unsigned char> data(40);
  for (int i = 0; i < 40; ++i) data[i] = static_cast<unsigned char>('A' + i % 26);
  EXPECT_EQ(dump(data, 0, 40, kHexNoAddress),
            "00000000  41424344 45464748 494A4B4C 4D4E4F50  *ABCDEFGHIJKLMNOP*\n"
            "00000010  51525354 55565758 595A4142 43444546  *QRSTUVWXYZABCDEF*\n"
            "00000020  4748494A 4B4C4D4E                    *GHIJKLMN        *\n"
            "\n");
}

TEST(HexDump, RepeatedLinesFoldButTheLastStays) {
  const std::vector<unsigned char> zeros(64, 0);
  const std::string zeroLine = "00000000 00000000 00000000 00000000  *................*\n";
  // 64 equal bytes are four rows: the first is printed, those at 10 and 20 fold into the count of
  // 2, and the last shows where the data ends.
  EXPECT_EQ(dump(zeros, 0, 64, kHexNoAddress),
            "00000000  " + zeroLine + "            2 lines same as above skipped\n" + "00000030  " + zeroLine + "\n");
  // One held-back line is printed as it is; folding off prints every line.
  const std::vector<unsigned char> three(48, 0);
  EXPECT_EQ(dump(three, 0, 48, kHexNoAddress),
            "00000000  " + zeroLine + "00000010  " + zeroLine + "00000020  " + zeroLine + "\n");
  const std::string plain = dump(zeros, 0, 64, kHexNoAddress | kHexNoFolding);
  EXPECT_EQ(plain.find("skipped"), std::string::npos);
  // Without the offset column, the skip line is not indented.
  EXPECT_EQ(dump(zeros, 0, 64, kHexNoAddress | kHexNoOffset),
            zeroLine + "  2 lines same as above skipped\n" + zeroLine + "\n");
}

TEST(HexDump, StartOffsetAndAddressColumn) {
  // The row starts at offset 0 although the dump starts at 3: the first three bytes stay blank,
  // byte 3 stands alone in its group, and bytes 4 to 7 fill the next.
  std::vector<unsigned char> data(32, 0x41);
  EXPECT_EQ(dump(data, 3, 5, 0, 0x1000),
            "0000000000001000  00000000        41 41414141                    *   AAAAA        *\n\n");
}

}  // namespace
}  // namespace ombrix::test
