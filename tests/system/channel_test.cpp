/*
 * Checks the buffered channels of System against real files: reading by line, by character and by
 * exact length, seeking, appending, and errors at the end of the input or after closing. Most
 * tests write a temporary file through an output channel, then read it back through a new input
 * channel, so closing the writer first matters. File sizes are chosen to fall inside the buffer,
 * go past it, or need offsets of more than 32 bits.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "system/system.hpp"

namespace {

struct TempFile {
  std::string path;
  TempFile() {
    char tmpl[] = "/tmp/zintra-chan-XXXXXX";
    // mkstemp creates the file and fills in the name. Only the name is needed, so the descriptor
    // is closed at once.
    int fd = ::mkstemp(tmpl);
    System::close(fd);
    path = tmpl;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

using F = System::ChannelFlag;

void write(const std::string& p, const std::string& s) {
  auto c = System::open_out_gen({F::wronly, F::creat, F::trunc}, 0600, p);
  c->output_string(s);
  // Closing writes out what is still in the buffer; without it a reader could find the file short.
  c->close();
}

std::vector<std::string> lines(const std::string& p) {
  auto c = System::open_in_bin(p);
  std::vector<std::string> out;
  try {
    // The end of the input is the only way out of the loop. An unfinished last line is still
    // returned first, and the exception comes on the following call.
    for (;;) out.push_back(c->input_line());
  } catch (const EndOfFile&) {
  }
  return out;
}

TEST(Channels, LineReads) {
  TempFile f;
  struct Case {
    std::string contents;
    std::vector<std::string> lines;
  };
  std::string longLine(200000, 'x');  // spans several buffer fills
  // A final newline adds no empty line, an empty file has no lines at all, and a carriage return
  // stays part of its line.
  for (const Case& c : std::vector<Case>{{"", {}},
                                          {"a\nb\n", {"a", "b"}},
                                          {"a\nb", {"a", "b"}},
                                          {"\n\n", {"", ""}},
                                          {"cr\r\n", {"cr\r"}},
                                          {longLine + "\nend", {longLine, "end"}}}) {
    write(f.path, c.contents);
    EXPECT_EQ(lines(f.path), c.lines) << c.contents.substr(0, 20);
  }
}

TEST(Channels, ExactReadsAndChars) {
  TempFile f;
  write(f.path, "abcdef");
  auto c = System::open_in_bin(f.path);
  EXPECT_EQ(c->input_char(), 'a');
  EXPECT_EQ(c->really_input_string(3), "bcd");
  EXPECT_EQ(c->pos(), 4);
  EXPECT_THROW(c->really_input_string(3), EndOfFile);  // only 2 left
  // The failed read has used up the two remaining bytes, so not even one character is left.
  EXPECT_THROW(c->input_char(), EndOfFile);
  char buf[4];
  // Unlike the other reads, input reports the end by returning 0. Seeking back afterwards makes
  // the channel readable again.
  EXPECT_EQ(c->input(buf, 4), 0u);
  c->seek(1);
  EXPECT_EQ(c->input_char(), 'b');
  c->close();
  // Closing twice is allowed; only reading after that fails.
  c->close();
  EXPECT_THROW(c->input_char(), SysError);
}

TEST(Channels, SeekAfterReadsPastTheBuffer) {
  TempFile f;
  std::string data(300000, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power of two, so a position wrong
  // by such an amount yields a different byte.
  for (std::size_t i = 0; i < data.size(); i++) data[i] = char(i % 251);
  write(f.path, data);
  auto c = System::open_in_bin(f.path);
  std::string buf(200000, '\0');
  c->really_input(buf.data(), 4);
  c->really_input(buf.data(), buf.size());  // the rest of the buffer, then straight reads
  EXPECT_EQ(buf, data.substr(4, 200000));
  EXPECT_EQ(c->pos(), 200004);
  // The targets lie near the current position, far behind it, far ahead, and on the last byte.
  for (std::int64_t at : {200000, 100, 70000, 299999}) {
    c->seek(at);
    EXPECT_EQ(c->input_char(), data[std::size_t(at)]) << at;
    EXPECT_EQ(c->pos(), at + 1);
  }
}

TEST(Channels, SeekBeyondFourGiB) {
  TempFile f;
  // Cut to 32 bits this would become 1 GiB + 7, so a narrow offset anywhere would put the tail in
  // the wrong place.
  const std::int64_t far = (std::int64_t(5) << 30) + 7;  // sparse
  {
    auto out = System::open_out_gen({F::wronly, F::trunc}, 0600, f.path);
    out->output_string("head");
    out->seek(far);
    EXPECT_EQ(out->pos(), far);
    out->output_string("tail\n");
    EXPECT_EQ(out->length(), far + 5);
    out->close();
  }
  auto in = System::open_in_bin(f.path);
  EXPECT_EQ(in->length(), far + 5);
  in->seek(far);
  EXPECT_EQ(in->input_line(), "tail");
  in->seek(0);
  EXPECT_EQ(in->really_input_string(4), "head");
  // Two bytes of the hole, which read as zeros, then the t of tail. The length is given because
  // the string contains zero bytes.
  in->seek(far - 2);
  EXPECT_EQ(in->really_input_string(3), std::string("\0\0t", 3));
}

TEST(Channels, AppendAndOutputFlushOnClose) {
  TempFile f;
  write(f.path, "one\n");
  auto out = System::open_out_gen({F::wronly, F::append, F::creat}, 0600, f.path);
  std::string big(100000, 'y');  // larger than the buffer: written through
  out->output_string("two\n");
  out->output_string(big);
  out->output_char('\n');
  out->close();
  // One, two and the long line come out in the order written, although the long one bypasses the
  // buffer.
  EXPECT_EQ(lines(f.path), (std::vector<std::string>{"one", "two", big}));
  EXPECT_THROW(out->output_char('x'), SysError);
}

TEST(Channels, DescriptorsNotAtTheStart) {
  TempFile f;
  write(f.path, "0123456789abcdefghij");
  // A descriptor already moved on: positions are file positions, and a seek
  // back inside the buffer finds the right byte.
  System::file_descr fd = System::openfile(f.path, {System::DescrFlag::rdonly}, 0);
  ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
  System::in_channel in(fd);
  EXPECT_EQ(in.pos(), 10);
  EXPECT_EQ(in.really_input_string(3), "abc");
  EXPECT_EQ(in.pos(), 13);
  // Position 2 lies before the place where the channel began reading, so the byte must come from
  // the file; 11 below lies within what was read.
  in.seek(2);
  EXPECT_EQ(in.input_char(), '2');
  in.seek(11);
  EXPECT_EQ(in.input_char(), 'b');

  // An appending channel starts at the end of the file.
  auto out = System::open_out_gen({F::wronly, F::append}, 0600, f.path);
  // The position is right before anything has been written, and 20 + 2 gives 22 afterwards.
  EXPECT_EQ(out->pos(), 20);
  out->output_string("kl");
  EXPECT_EQ(out->pos(), 22);
  out->close();
  EXPECT_EQ(lines(f.path), (std::vector<std::string>{"0123456789abcdefghijkl"}));
}

TEST(Channels, ExactReadOfAHugeLengthFromAShortInput) {
  TempFile f;
  write(f.path, "short");
  auto c = System::open_in_bin(f.path);
  // A corrupt length must not be allocated up front.
  EXPECT_THROW(c->really_input_string(std::size_t(1) << 62), EndOfFile);
}

}  // namespace
