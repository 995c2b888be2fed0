/*
 * Checks that values of 1 to 32 bits are packed into a byte stream and reach a file descriptor
 * intact. The packing tests write through a sink on a temporary file, close the writer to push out
 * the last partial block, then compare the file's bytes with the expected ones. A full block goes
 * out without waiting for the close, which the block and failure tests rely on. The last test
 * leaves the writer out and drives the descriptor write itself through a pipe.
 */
#include "stream/bit_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "stream/fd_output.h"
#include "tests/test_support.h"

namespace vqf {
namespace {

using test::ReadFileBytes;
using test::TempFile;

// Members initialise in declaration order, so status and file must stay above owned, whose
// initialiser uses both.
struct Fixture {
  Status status;
  TempFile file;
  std::unique_ptr<BitWriter> owned = Opened(file.fd(), status);
  BitWriter *writer = owned.get();
  static std::unique_ptr<BitWriter> Opened(int fd, Status &status) {
    auto writer = std::make_unique<BitWriter>();
    OpenBitWriter(*writer, DescriptorSink(fd), status);
    return writer;
  }
  std::vector<uint8_t> Close() {
    CloseBitWriter(*writer);
    return ReadFileBytes(file.path());
  }
};

TEST(BitWriter, PacksMostSignificantBitFirst) {
  Fixture f;
  EXPECT_FALSE(PutValue(*f.writer, 0x12345678u, 32));
  EXPECT_TRUE(PutValue(*f.writer, 5, 2));  // only the low bits 0 1 go out
  // The bits 01 followed by 111111 make the last byte 0x7f, and 32 + 2 + 6 gives the 40 bits
  // counted below.
  PutValue(*f.writer, 0x3f, 6);
  EXPECT_EQ(f.writer->total_bits, 40u);
  EXPECT_EQ(f.Close(), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x7f}));
}

TEST(BitWriter, RandomRunsReadBack) {
  const unsigned seed = 20261231;
  std::mt19937 rng(seed);
  Fixture f;
  std::vector<std::pair<uint32_t, int>> written;
  for (int i = 0; i < 5000; ++i) {
    const int width = 1 + static_cast<int>(rng() % 32);
    // Width 32 is handled apart because shifting a 32-bit value by 32 is undefined.
    const uint32_t value = width == 32 ? rng() : rng() & ((1u << width) - 1u);
    PutValue(*f.writer, value, width);
    written.emplace_back(value, width);
  }
  const auto bytes = f.Close();
  test::BitReader reader(bytes, 0);
  for (const auto &[value, width] : written) ASSERT_EQ(reader.Read(width), value) << "seed " << seed;
}

TEST(BitWriter, FullBlockGoesOutAndTheNextStartsZeroed) {
  Fixture f;
  for (int i = 0; i < kBitWriterBlockBits / 32; ++i) PutValue(*f.writer, 0xffffffffu, 32);
  EXPECT_EQ(f.writer->bit_position, 0);
  EXPECT_EQ(ReadFileBytes(f.file.path()).size(), 1024u);  // written before close
  PutValue(*f.writer, 1, 1);
  const auto bytes = f.Close();
  ASSERT_EQ(bytes.size(), 1025u);
  EXPECT_EQ(bytes[1023], 0xff);
  // One set bit lands at the top of the byte; the seven zeros below it show that no ones remain
  // from the previous block.
  EXPECT_EQ(bytes[1024], 0x80);
}

TEST(BitWriter, CloseWritesOnlyTheUsedBytes) {
  for (int bits : {0, 1, 8, 9}) {
    Fixture f;
    for (int i = 0; i < bits; ++i) PutValue(*f.writer, 1, 1);
    EXPECT_EQ(f.Close().size(), static_cast<std::size_t>((bits + 7) / 8)) << bits;
  }
}

TEST(BitWriter, FailedWriteIsReported) {
  Status status;
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  BitWriter writer;
  OpenBitWriter(writer, DescriptorSink(fd), status);
  // Exactly one full block, so the write to /dev/full fails here and the status is set without a
  // close.
  for (int i = 0; i < kBitWriterBlockBits / 32; ++i) PutValue(writer, 0, 32);
  EXPECT_EQ(status.ErrorFlag, 1);
  EXPECT_STREQ(status.LastMessage, "File write error.\n");
  ::close(fd);
}

void IgnoreSignal(int) {}

// A blocked write into a full pipe is interrupted by a timer signal over and
// over; every byte must still arrive, in order.
TEST(FdOutput, WriteAllSurvivesInterruptsAndShortWrites) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: write() returns early
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{{0, 500}, {0, 500}};
  ::setitimer(ITIMER_REAL, &timer, nullptr);

  // 1 MiB is far more than a pipe holds by default, so the writer has to block.
  std::vector<uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<uint8_t> received;
  std::thread reader([&] {
    uint8_t chunk[4096];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], chunk, sizeof chunk)) != 0) {
      if (got < 0) continue;  // EINTR
      received.insert(received.end(), chunk, chunk + got);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const bool ok = WriteAll(pipe_fds[1], data.data(), data.size());
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::close(pipe_fds[1]);
  // The reader stops only at end of file, so the write end is closed before this join, and
  // received may be read only after it.
  reader.join();
  ::close(pipe_fds[0]);
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(received, data);
}

}  // namespace
}  // namespace vqf
