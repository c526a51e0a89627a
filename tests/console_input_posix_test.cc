// The key poll on a real pseudo-terminal and on piped input: the bytes come
// through the terminal and the byte reader, the escape wait is a real wait.
// The decoding itself is tested in-process (console_keys_test).
#include "platform/console_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/console.h"
#include "platform/text.h"
#include "support/pty_driver.h"
#include "support/test_support.h"

namespace {

// "00E9:0" for a key with a character (each code unit), "-:37" for one without.
std::string Token(const std::u16string& key, int code) {
  std::string token;
  char text[16];
  for (char16_t unit : key) {
    snprintf(text, sizeof text, "%04X", static_cast<unsigned>(unit));
    token += (token.empty() ? "" : "+") + std::string(text);
  }
  snprintf(text, sizeof text, ":%d", code);
  return (key.empty() ? "-" : token) + text;
}

void Say(const std::string& text) { (void)!write(STDOUT_FILENO, text.data(), text.size()); }

// Polls keys and prints each one as "KEY<...>" as it comes, until a '~' key.
int PrintKeysUntilTilde() {
  const ConsoleKeyMode keyMode;
  Say("READY\r\n");
  for (;;) {
    const std::u16string key = ConsolePollKey();
    const int code = ConsoleLastKeyCode();
    if (key == u"~") break;
    if (key.empty() && code == 0) {
      ConsoleIdleWait(5);
      continue;
    }
    Say("KEY<" + Token(key, code) + ">\r\n");
  }
  Say("END\r\n");
  return 0;
}

// The keys the child printed, blank-separated.
std::string KeysShown(const std::string& out) {
  std::string keys;
  for (size_t at = out.find("KEY<"); at != std::string::npos; at = out.find("KEY<", at + 1))
    keys += (keys.empty() ? "" : " ") + out.substr(at + 4, out.find('>', at) - at - 4);
  return keys;
}

struct TypedCase {
  const char* label;
  std::vector<std::string> pieces;  // each typed once the child has shown a key for the one before
  std::string expected;
};

TEST(ConsoleInput, KeysTypedOnATerminal) {
  const TypedCase cases[] = {
      {"enter, backspace, a letter",
       {"\r\x7f"
        "d"},
       "000D:13 0008:8 0064:68"},
      {"a sequence typed in one go is one key", {"\x1b[D\x1b[3~"}, "-:37 -:46"},
      {"ESC typed alone is ESC after the wait", {"\x1b", "[D"}, "001B:27 005B:0 0044:68"},
      {"ESC x: the x is read again as a key", {"\x1bx"}, "001B:27 0078:88"},
      {"a character outside the BMP comes in one poll", {"\xf0\x9f\x98\x80"}, "D83D+DE00:0"},
      {"malformed bytes", {"\xff\xc3("}, "FFFD:0 FFFD:0 0028:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ts::PtyDriver pty;
    ASSERT_TRUE(pty.RunInChild(PrintKeysUntilTilde));
    size_t seen = pty.WaitFor("READY");
    ASSERT_NE(seen, std::string::npos);
    for (const std::string& piece : c.pieces) {
      pty.Type(piece);
      seen = pty.WaitFor(">", pty.WaitFor("KEY<", seen));
      ASSERT_NE(seen, std::string::npos) << pty.Output();
    }
    pty.Type("~");
    ASSERT_NE(pty.WaitFor("END"), std::string::npos) << pty.Output();
    EXPECT_EQ(c.expected, KeysShown(pty.Output()));
    EXPECT_EQ(0, pty.Wait());
  }
}

// Piped input: the bytes as typed, then ESC at every poll after the end; the
// poll reads no further than the key it reports, so the line reader gets the rest.
TEST(ConsoleInput, PipedInputIsTakenAsTypedAndEndsInEsc) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("keys"), "a\x1b[Db\x1bxtail line\n");
  ts::PtyDriver pty;
  const std::string input = dir.Posix("keys");
  ASSERT_TRUE(pty.RunInChild([&] {
    const int fd = open(input.c_str(), O_RDONLY);
    dup2(fd, STDIN_FILENO);
    std::string tokens;
    for (int i = 0; i < 4; ++i) {
      const std::u16string key = ConsolePollKey();
      tokens += Token(key, ConsoleLastKeyCode()) + " ";
    }
    const std::string line = TextToUtf8(ConsoleReadLine());
    for (int i = 0; i < 2; ++i) {
      const std::u16string key = ConsolePollKey();
      tokens += Token(key, ConsoleLastKeyCode()) + " ";
    }
    Say("KEYS[" + tokens + "] LINE[" + line + "] ENDED[" + (ConsoleInputEnded() ? "yes" : "no") + "]\r\n");
    return 0;
  }));
  ASSERT_NE(pty.WaitFor("]", pty.WaitFor("ENDED[")), std::string::npos) << pty.Output();
  const std::string out = pty.Output();
  // The x that ended ESC's wait is no key of the poll's: the line reader starts with it.
  EXPECT_EQ("0061:65 -:37 0062:66 001B:27 001B:27 001B:27 ", ts::Between(out, "KEYS[", "]"));
  EXPECT_EQ("xtail line", ts::Between(out, "LINE[", "]"));
  EXPECT_EQ("yes", ts::Between(out, "ENDED[", "]"));
}

}  // namespace
