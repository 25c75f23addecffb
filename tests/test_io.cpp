// SPDX-License-Identifier: MIT
// The byte input/output layer: first reads and their failure classes,
// re-reads, positioning, writing, and the failures that abandon a file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <string>

#include "chunkcure.h"
#include "stopkit.h"
#include "testkit.h"

using namespace chunkcure;

namespace {

using stopkit::catch_stop;

using testkit::bytes;


// Kinds of input and output a file record can be given.
enum io_kind {
  REGULAR,   // the test's bytes in a regular file
  DIRECTORY, // opens, but every read fails with EISDIR
  PIPE,      // a pipe whose writer stays open: no positioning
  FULL_OUT   // regular input, output to /dev/full without buffering
};

class ByteLayer : public testing::Test {
 protected:
  void SetUp() override { global_init(&g); }
  void TearDown() override {
    close_file();
    global_end(&g);
  }

  // Opens a file record on an input (and output) of the given kind; the
  // global record stays from file to file, as in a run.
  struct file *open_file(io_kind kind, const bytes &data = bytes(),
                         const char *out = nullptr) {
    path = tmp.write("in", data);
    if (kind == FULL_OUT) out = full_device().c_str();
    EXPECT_EQ(control_init(&c, &g, path.c_str(), out), 0);
    is_open = true;
    struct file *f = &c.file;
    if (kind == DIRECTORY) {
      // A folder is refused as an input; one opened behind the record's
      // back shows how reads fail on a stream.
      std::fclose(f->in);
      f->in = std::fopen(tmp.path().c_str(), "rb");
    }
    f->write_count = 0;  // set per chunk by the engine; the set-up scrubs it
    if (kind == FULL_OUT) setvbuf(f->out, nullptr, _IONBF, 0);
    if (kind == PIPE) {
      int fds[2];
      EXPECT_EQ(pipe(fds), 0);
      std::fclose(f->in);
      f->in = fdopen(fds[0], "rb");
      pipe_w = fds[1];
    }
    return f;
  }

  // Ends the file record; returns the status control_end gives.
  int close_file() {
    int rc = 0;
    if (is_open) {
      testing::internal::CaptureStderr();  // close-time reports of a failed output
      rc = control_end(&c);
      std::fflush(stderr);
      testing::internal::GetCapturedStderr();
      is_open = false;
    }
    if (pipe_w >= 0) close(pipe_w);
    pipe_w = -1;
    return rc;
  }

  // A full device of the test's own, made when running as root.
  const std::string &full_device() {
    if (full.empty()) {
      full = tmp.file("full");
      if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) full = "";
    }
    return full;
  }

  testkit::temp_dir tmp;
  std::string path, full;
  struct global g;
  struct control c;
  bool is_open = false;
  int pipe_w = -1;
};

// --- first reads --------------------------------------------------------------

TEST_F(ByteLayer, ReadByteDeliversEveryByteThenClassifiesTheFailure) {
  // 0xFF must come through as a byte, not as the end of the input.
  const bytes data("\x00\xff\x41", 3);
  struct file *f = open_file(REGULAR, data);
  for (char expect : data) EXPECT_EQ(read_byte(f), int(std::uint8_t(expect)));
  EXPECT_EQ(f->read_count, data.size());
  EXPECT_EQ(f->status_code, 0u);
  // The end is reported the same way on every further call.
  for (int again = 0; again < 2; ++again) {
    f->read_errno = EIO;  // an earlier problem is replaced
    EXPECT_EQ(read_byte(f), -1);
    EXPECT_EQ(f->read_errno, 0);
    // The end of the input is judged by the reader that meets it.
    EXPECT_EQ(f->status_code, 0u);
    EXPECT_EQ(f->read_count, data.size());
  }
  close_file();

  // A read that fails stops the file as a read failure with its errno, and
  // sets no bit that would say the file's bytes are damaged.
  f = open_file(DIRECTORY);
  f->global->quiet = 2;
  int code = catch_stop(f, [](struct file *file, void *) { (void)read_byte(file); }, nullptr);
  EXPECT_EQ(code, READ_CODE);
  EXPECT_EQ(f->read_errno, EISDIR);
  EXPECT_EQ(f->status_code, UNREADABLE);
  close_file();
}

int alarm_pipe = -1;
volatile sig_atomic_t alarms = 0;

// Interrupts the blocked read and makes the byte it waits for available.
void on_alarm(int) {
  alarms = alarms + 1;
  char b = 'Z';
  if (write(alarm_pipe, &b, 1) != 1) alarms = -100;
}

TEST_F(ByteLayer, ReadByteRetriesAReadInterruptedByASignal) {
  struct file *f = open_file(PIPE);
  alarm_pipe = pipe_w;
  alarms = 0;
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the blocked read fails with EINTR
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  struct itimerval t = {};
  t.it_value.tv_usec = 50000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &t, nullptr), 0);

  int ch = read_byte(f);
  sigaction(SIGALRM, &old, nullptr);

  EXPECT_EQ(alarms, 1);
  EXPECT_EQ(ch, 'Z');
  EXPECT_EQ(f->read_count, 1u);
  EXPECT_EQ(f->status_code, 0u);
}

TEST_F(ByteLayer, Read4IsBigEndianAndLeavesTheValueOnAShortRead) {
  for (std::size_t left = 0; left < 4; ++left) {
    SCOPED_TRACE(left);
    struct file *f = open_file(REGULAR, bytes("\xff\xfe\xfd\xfc", 4) + bytes("\x81\x82\x83", left));
    std::uint32_t v = 0;
    EXPECT_EQ(read_4(f, &v), 4u);
    EXPECT_EQ(v, 0xfffefdfcu);
    v = 0x12345678;
    EXPECT_EQ(read_4(f, &v), left);
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_EQ(f->read_count, 4 + left);
    EXPECT_EQ(f->status_code, 0u);
    close_file();
  }
}

TEST_F(ByteLayer, CrcReadManyAdvancesTheCrcOnlyWhenEveryByteArrives) {
  struct file *f = open_file(REGULAR, "hellowor");
  const std::uint32_t start = crc_init_4(type_code("tEXt"));
  f->crc = start;

  EXPECT_TRUE(crc_read_many(f, 0));
  EXPECT_EQ(f->crc, start);
  EXPECT_EQ(std::ftell(f->in), 0L);
  EXPECT_EQ(f->read_count, 0u);

  EXPECT_TRUE(crc_read_many(f, 5));
  EXPECT_EQ(~f->crc, testkit::crc("tEXthello"));
  EXPECT_EQ(f->read_count, 5u);
  EXPECT_EQ(f->status_code, 0u);

  const std::uint32_t before = f->crc;
  EXPECT_FALSE(crc_read_many(f, 4));  // three bytes left
  EXPECT_EQ(f->crc, before);
  EXPECT_EQ(f->read_count, 8u);
  EXPECT_EQ(f->status_code, 0u);
}

TEST_F(ByteLayer, CrcReadManyInSpansGivesWhatOneByteAtATimeGives) {
  // Chunks longer than a span, ending inside one and at its end, read in
  // full and cut short by the end of the file.
  bytes data;
  for (std::uint32_t i = 0; i < 50000; ++i) data += char((i * 131) >> 3);
  struct after {
    int ok;
    std::uint32_t crc, read_count, status;
    int read_errno;
    bool operator==(const after &o) const {
      return ok == o.ok && crc == o.crc && read_count == o.read_count && status == o.status &&
             read_errno == o.read_errno;
    }
  };
  for (std::uint32_t first : {1u, 16383u, 16384u, 16385u, 40000u}) {
    for (std::uint32_t second : {1u, 9000u, 16384u, 20000u}) {
      SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
      after a[2][2];
      for (int reference = 0; reference < 2; ++reference) {
        g.reference = reference;
        struct file *f = open_file(REGULAR, data);
        f->crc = crc_init_4(png_IDAT);
        f->read_count = 0;
        for (int step = 0; step < 2; ++step) {
          int ok = crc_read_many(f, step == 0 ? first : second);
          a[reference][step] = {ok, f->crc, f->read_count, f->status_code, f->read_errno};
        }
        close_file();
      }
      EXPECT_TRUE(a[0][0] == a[1][0]);
      EXPECT_TRUE(a[0][1] == a[1][1]);
      EXPECT_EQ(a[0][1].ok, first + second <= data.size());
    }
  }
  g.reference = 0;
}

// --- re-reads and positioning ---------------------------------------------------

TEST_F(ByteLayer, RereadsAndSkipsMoveWithoutCounting) {
  bytes data = bytes("\x89PNG\r\n\x1a\n", 8) + "0123456789abcdef";
  struct file *f = open_file(REGULAR, data);
  std::fpos_t start;
  file_getpos(f, &start);
  std::uint32_t v;
  ASSERT_EQ(read_4(f, &v), 4u);

  file_setpos(f, &start);
  errno = 0;
  EXPECT_EQ(reread_4(f), 0x89504e47u);
  EXPECT_EQ(reread_byte(f), 0x0d);
  EXPECT_EQ(f->read_count, 4u);
  EXPECT_EQ(f->read_errno, 0);

  skip_12(f);  // from offset 5 to 17
  EXPECT_EQ(f->read_count, 4u);
  EXPECT_EQ(read_byte(f), int(data[17]));
}

TEST_F(ByteLayer, SetposGoesBackToTheChunkDataWithTheHeaderCounted) {
  struct file *f = open_file(REGULAR, "HEADdata-and-more");
  std::uint32_t v;
  ASSERT_EQ(read_4(f, &v), 4u);
  getpos(f);
  f->length = 4;
  f->type = type_code("tEXt");
  f->alloc(f, ALLOC_CHUNK);
  ASSERT_EQ(read_4(f, &v), 4u);
  ASSERT_EQ(read_4(f, &v), 4u);

  for (std::uint32_t before : {0u, 12u, 0xffffffffu}) {
    f->read_count = before;
    setpos(f->chunk);
    EXPECT_EQ(f->read_count, 8u);
    EXPECT_EQ(read_byte(f), 'd');
  }
}

// --- writing --------------------------------------------------------------------

TEST_F(ByteLayer, WriteByteCountsEveryByteAndWritesWhenThereIsAnOutput) {
  const std::string out = tmp.file("out");
  for (const char *out_name : {static_cast<const char *>(nullptr), out.c_str()}) {
    SCOPED_TRACE(out_name ? "with output" : "without output");
    struct file *f = open_file(REGULAR, "x", out_name);
    for (int b : {0x00, 0xff, 0x41}) write_byte(f, b);
    EXPECT_EQ(f->write_count, 3u);
    EXPECT_EQ(f->status_code, 0u);
    EXPECT_EQ(f->write_errno, 0);
    f->read_complete = 1;  // a copy is kept only of a file read to its end
    EXPECT_EQ(close_file(), 0);
  }
  EXPECT_EQ(testkit::read_file(out), bytes("\x00\xff\x41", 3));
}

TEST_F(ByteLayer, FailedWriteIsReportedAndDropsTheOutputOnly) {
  if (full_device().empty()) GTEST_SKIP() << "mknod needs root: skipped";
  g.errors = 0;
  struct file *f = open_file(FULL_OUT);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int b : {'P', 'N'}) write_byte(f, b);
  std::fflush(stdout);
  std::fflush(stderr);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  // One report, whatever --errors says; the reading goes on.
  EXPECT_EQ(out, "HEAD ERR 20 write Success No_space_left_on_device output_write " + path + "\n");
  EXPECT_EQ(err, path + ": write error output write [No space left on device]\n");
  EXPECT_EQ(f->status_code, WRITE_ERROR);
  EXPECT_EQ(f->write_errno, ENOSPC);
  EXPECT_EQ(f->out, nullptr);
  EXPECT_EQ(f->write_count, 2u);
}

// --- failures that abandon the file ---------------------------------------------

void do_reread(struct file *f, void *) {
  errno = 0;
  reread_byte(f);
}
void do_skip(struct file *f, void *) { skip_12(f); }
void do_getpos(struct file *f, void *) { getpos(f); }
void do_setpos(struct file *f, void *pos) { file_setpos(f, static_cast<std::fpos_t *>(pos)); }

TEST_F(ByteLayer, FailuresThatMustNotHappenStopTheFile) {
  struct row {
    const char *name;
    io_kind kind;
    void (*fn)(struct file *, void *);
    int code;
    std::uint32_t status;  // before the stop adds UNREADABLE
    int read_errno, write_errno;
    std::string err_line;  // the ERR line without the file name
    std::string perror;    // what perror printed before, without the file name
    std::string reason;    // the --errors line without the file name
  } rows[] = {
      {"reread at end of file", REGULAR, do_reread, UNEXPECTED_CODE, 0, 0, 0,
       "HEAD ERR 00 unexpected Success Success reread", "", "unexpected error: reread"},
      // A read that fails is a read failure, with its errno.
      {"reread failing", DIRECTORY, do_reread, READ_CODE, 0, EISDIR, 0,
       "HEAD ERR 00 read Is_a_directory Success input_read", "",
       "read failure: input read [Is a directory]"},
      {"skip on a pipe", PIPE, do_skip, UNEXPECTED_CODE, 0, ESPIPE, 0,
       "HEAD ERR 00 unexpected Illegal_seek Success reskip", "",
       "unexpected error: reskip [Illegal seek]"},
      {"getpos on a pipe", PIPE, do_getpos, READ_CODE, 0, ESPIPE, 0,
       "HEAD ERR 00 read Illegal_seek Success fgetpos", "Illegal seek",
       "read failure: fgetpos [Illegal seek]"},
      {"setpos on a pipe", PIPE, do_setpos, READ_CODE, 0, ESPIPE, 0,
       "HEAD ERR 00 read Illegal_seek Success fsetpos", "Illegal seek",
       "read failure: fsetpos [Illegal seek]"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    g.errors = 1;
    struct file *f = open_file(r.kind);
    std::fpos_t pos;  // a valid position of another stream
    std::FILE *other = std::fopen(tmp.write("other", "x").c_str(), "rb");
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(std::fgetpos(other, &pos), 0);
    std::fclose(other);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = catch_stop(f, r.fn, &pos);
    std::fflush(stdout);
    std::fflush(stderr);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(code, r.code);
    EXPECT_EQ(out, r.err_line + " " + path + "\n");
    EXPECT_EQ(err, (r.perror.empty() ? "" : path + ": " + r.perror + "\n") + path + ": " +
                       r.reason + "\n");
    EXPECT_EQ(f->status_code, r.status | UNREADABLE);
    EXPECT_EQ(f->read_errno, r.read_errno);
    EXPECT_EQ(f->write_errno, r.write_errno);
    EXPECT_EQ(f->read_count, 0u);
    EXPECT_EQ(f->write_count, 0u);
    close_file();
  }
}

}  // namespace
