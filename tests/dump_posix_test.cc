// The stream head dump run as a user would, its archive checked by outside
// ZIP readers (unzip, python zipfile, bsdtar), its failures, and the archive a
// failure leaves: incomplete while "Press ENTER to exit" waits, completed by
// the release after ENTER or when the terminal goes away.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"
#include "support/program_folder.h"
#include "support/pty_driver.h"
#include "support/test_support.h"
#include "support/zip_corpus.h"

namespace {

std::vector<std::string> OutputLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find("\r\n", pos);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

std::string Win(const std::string& posix) { return TextToUtf8(PathFromPosix(posix)); }

// One line per entry as python's zipfile reads it, then the result of its CRC test.
std::vector<std::string> ZipListing(const std::string& zip) {
  static const char kScript[] = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        raw = i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
        print('%s flags=%04x method=%d version=%d system=%d mode=%o date=%s size=%d' % (
            raw.hex(), i.flag_bits, i.compress_type, i.extract_version, i.create_system,
            i.external_attr >> 16, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time, i.file_size))
    print('testzip=%s comment=%r' % (z.testzip(), z.comment))
)PY";
  const ts::CommandResult r = ts::Run("python3 -c " + ts::Quote(kScript) + " " + ts::Quote(zip));
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < r.out.size()) {
    const size_t end = r.out.find('\n', pos);
    lines.push_back(r.out.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return lines;
}

std::string HexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) hex += {digits[c >> 4], digits[c & 15]};
  return hex;
}

// `flags` "0808": the name is UTF-8 (bit 11).
std::string HeadLine(const std::string& name, int size, const std::string& flags = "0008") {
  return HexOf(name) + " flags=" + flags +
         " method=8 version=20 system=3 mode=100644 date=1980-01-01 00:00:00 size=" + std::to_string(size);
}

// An entry's data as bsdtar reads it from a stream (no central directory used).
std::string EntryData(const std::string& zip, const std::string& name) {
  return ts::Run("cat " + ts::Quote(zip) + " | bsdtar -xOf - " + ts::Quote(name)).out;
}

// The data of the entry at `index` as python's zipfile reads it, in hex: no
// name pattern of a reader stands between the test and a name with '\\' or '['.
std::string EntryHexAt(const std::string& zip, size_t index) {
  static const char kScript[] = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(z.read(z.infolist()[int(sys.argv[2])]).hex(), end='')
)PY";
  return ts::Run("python3 -c " + ts::Quote(kScript) + " " + ts::Quote(zip) + " " + std::to_string(index)).out;
}

bool HasCentralDirectory(const std::string& zip) {
  const std::string bytes = ts::ReadFile(zip);
  return bytes.find("PK\x01\x02") != std::string::npos || bytes.find("PK\x05\x06") != std::string::npos;
}

uint32_t U32(const std::string& b, size_t at) { return ts::Le32(b, at); }

class SessionDump : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.MapDrive('D', "disc", "cdrom");
    stream_ = program_.MakeStreamFolder("disc");
  }
  std::string Stream(const std::string& name) const { return stream_ + "/" + name; }
  ts::ProgramFolder program_;
  std::string stream_;
  std::error_code ec_;
};

TEST_F(SessionDump, EveryStreamHeadThenTheLog) {
  const std::string big = ts::TransportStream(100, 1);   // 19200 bytes
  const std::string exact = ts::TransportStream(64, 2);  // exactly 12288
  const std::string upper = ts::TransportStream(70, 3);  // found by a case-blind pattern
  const std::string latin = ts::TransportStream(3, 4).substr(0, 500);
  ts::WriteFile(Stream("00000.m2ts"), big);
  ts::WriteFile(Stream("00001.m2ts"), exact);
  ts::WriteFile(Stream("00002.m2ts"), big.substr(0, 100));
  ts::WriteFile(Stream("00003.m2ts"), "");
  ts::WriteFile(Stream("00004.M2TS"), upper);
  ts::WriteFile(Stream("\xc3\xa9t\xc3\xa9.m2ts"), latin);    // été
  ts::WriteFile(Stream("\xe6\x97\xa5.m2ts"), "0123456789");  // a character above 255
  ts::WriteFile(Stream("index.txt"), "not a stream");
  ASSERT_EQ(0, system(("mkdir " + ts::Quote(Stream("x.m2ts"))).c_str()));

  const ts::CommandResult run = program_.Run({"d:"}, "\n");
  EXPECT_EQ(0, run.exitCode);
  const std::vector<std::string> archives = program_.Archives();
  ASSERT_EQ(1u, archives.size()) << run.out;
  const std::string zip = archives[0];
  EXPECT_TRUE(std::regex_match(zip.substr(zip.rfind('/') + 1), std::regex(R"(\d{8}_\d{6}\.zip)"))) << zip;
  const std::string log = program_.LogPath();
  ASSERT_NE("", log);

  const std::string d = "D:\\BDMV\\STREAM\\";
  const std::string hyphens(59, '-');
  const std::vector<std::string> expectedConsole = {
      hyphens,
      " ----------- Tessaloom 0.02 ----------- ",
      hyphens,
      "Specified drive: d:",
      "SourceDir : " + d,
      "TargetFile: " + Win(zip),
      "File >" + d + "00000.m2ts< (size >19200<)",
      "File >" + d + "00001.m2ts< (size >12288<)",
      "File >" + d + "00002.m2ts< (size >100<)",
      "Readsize reduziert >100<",
      "File >" + d + "00003.m2ts< (size >0<)",
      "Readsize reduziert >0<",
      "File >" + d + "00004.M2TS< (size >13440<)",
      "File >" + d + "\xc3\xa9t\xc3\xa9.m2ts< (size >500<)",
      "Readsize reduziert >500<",
      "File >" + d + "\xe6\x97\xa5.m2ts< (size >10<)",
      "Readsize reduziert >10<",
      "Finally add logfile to target file >" + Win(log) + "< >>> >" + Win(zip) + "<",
      "Press ENTER to exit",
  };
  EXPECT_EQ(expectedConsole, OutputLines(run.out));

  // Every outside reader takes the archive.
  const ts::CommandResult unzip = ts::Run("unzip -t " + ts::Quote(zip));
  EXPECT_EQ(0, unzip.exitCode) << unzip.out;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
  const std::vector<std::string> listing = ZipListing(zip);
  ASSERT_EQ(9u, listing.size()) << ::testing::PrintToString(listing);
  EXPECT_EQ(HeadLine("00000.m2ts", 12288), listing[0]);
  EXPECT_EQ(HeadLine("00001.m2ts", 12288), listing[1]);
  EXPECT_EQ(HeadLine("00002.m2ts", 100), listing[2]);
  EXPECT_EQ(HeadLine("00003.m2ts", 0), listing[3]);
  EXPECT_EQ(HeadLine("00004.M2TS", 12288), listing[4]);
  EXPECT_EQ(HeadLine("\xe9t\xe9.m2ts", 500), listing[5]) << "one byte per character, no UTF-8 flag";
  EXPECT_EQ(HeadLine("\xe6\x97\xa5.m2ts", 10, "0808"), listing[6]) << "no byte for it: UTF-8, bit 11";
  const std::string logName = log.substr(log.rfind('/') + 1);
  EXPECT_EQ(0u, listing[7].find(HexOf(logName) + " flags=0008 method=8 version=20 system=3 mode="))
      << listing[7];
  EXPECT_EQ("testzip=None comment=b''", listing[8]);

  EXPECT_EQ(big.substr(0, 12288), EntryData(zip, "00000.m2ts"));
  EXPECT_EQ(exact, EntryData(zip, "00001.m2ts"));
  EXPECT_EQ(big.substr(0, 100), EntryData(zip, "00002.m2ts"));
  EXPECT_EQ("", EntryData(zip, "00003.m2ts"));
  EXPECT_EQ(upper.substr(0, 12288), EntryData(zip, "00004.M2TS"));

  // The local header leaves CRC and compressed size to the data descriptor.
  const std::string bytes = ts::ReadFile(zip);
  ASSERT_GT(bytes.size(), 30u);
  EXPECT_EQ(0x04034b50u, U32(bytes, 0));
  EXPECT_EQ(0u, U32(bytes, 14)) << "CRC";
  EXPECT_EQ(0u, U32(bytes, 18)) << "compressed size";
  EXPECT_EQ(12288u, U32(bytes, 22)) << "uncompressed size";
  EXPECT_NE(bytes.find("PK\x07\x08"), std::string::npos) << "data descriptor";
}

// Names a disc may hold: a Latin-1 name, a backslash, and terminal sequences
// with a forged log line in the name. Each is dumped under its own bytes, and
// shown on the terminal and in the log with its controls escaped, one line each.
TEST_F(SessionDump, EveryNameIsDumpedUnderItsBytesAndShownEscaped) {
  const std::string forged = "2026-12-24 05:00:00 # 0 # [E] FORGED LINE";
  struct Name {
    std::string disc;    // the name on the disc
    std::string shown;   // on the terminal and in the log
    std::string stored;  // the entry's name bytes
    std::string flags = "0008";
  };
  const std::vector<Name> names = {
      {"00000.m2ts", "00000.m2ts", "00000.m2ts"},
      {"evil\x1B]52;c;QUJD\x07\x1B[2J\r\n" + forged + ".m2ts",
       "evil\\x1B]52;c;QUJD\\x07\\x1B[2J\\r\\n" + forged + ".m2ts",
       "evil\x1B]52;c;QUJD\x07\x1B[2J\r\n" + forged + ".m2ts"},
      {"lat\xE9.m2ts", "lat\\xE9.m2ts", "lat\xE9.m2ts"},
      {"we\\ird.m2ts", "we\\x5Cird.m2ts", "we\\ird.m2ts"},
      // A character above U+FFFF, which one byte per character cannot hold: UTF-8, bit 11.
      {"\xF0\x9F\x9A\xA8.m2ts", "\xF0\x9F\x9A\xA8.m2ts", "\xF0\x9F\x9A\xA8.m2ts", "0808"},
  };
  for (size_t i = 0; i < names.size(); ++i)
    ts::WriteFile(Stream(names[i].disc), ts::TransportStream(1, 20 + static_cast<unsigned>(i)));

  ts::PtyDriver pty;
  ASSERT_TRUE(pty.Spawn({program_.Exe(), "d:"}, program_.path()));
  ASSERT_NE(pty.WaitFor("Press ENTER to exit"), std::string::npos) << pty.Output();
  pty.Type("\r");
  EXPECT_EQ(0, pty.Wait());

  const std::string d = "D:\\BDMV\\STREAM\\";
  const std::string out = pty.Output();
  const std::string log = ts::ReadFile(program_.LogPath());
  for (const Name& name : names) {
    SCOPED_TRACE(name.shown);
    EXPECT_NE(out.find("\nFile >" + d + name.shown + "< (size >192<)\r"), std::string::npos) << out;
    EXPECT_NE(log.find("[I]  /  (185) / File >" + d + name.shown + "< (size >192<)\r\n"), std::string::npos);
  }
  EXPECT_EQ(std::string::npos, out.find("\x1B]52")) << "no clipboard sequence reaches the terminal";
  EXPECT_EQ(std::string::npos, out.find("\x1B[2J")) << "no clear-screen sequence reaches the terminal";
  EXPECT_EQ(std::string::npos, out.find("\n" + forged));
  size_t forgedLines = 0;
  for (const std::string& line : OutputLines(log)) forgedLines += line.find("FORGED") != std::string::npos ? 1 : 0;
  EXPECT_EQ(1u, forgedLines) << "the name forges no line of its own";
  EXPECT_EQ(std::string::npos, log.find('\x1B'));

  ASSERT_EQ(1u, program_.Archives().size());
  const std::string zip = program_.Archives()[0];
  const ts::CommandResult unzip = ts::Run("unzip -t " + ts::Quote(zip));
  EXPECT_EQ(0, unzip.exitCode) << unzip.out;
  const std::vector<std::string> listing = ZipListing(zip);
  ASSERT_EQ(names.size() + 2, listing.size()) << ::testing::PrintToString(listing);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(HeadLine(names[i].stored, 192, names[i].flags), listing[i])
        << "the entry is named by the disc's own bytes";
    EXPECT_EQ(HexOf(ts::TransportStream(1, 20 + static_cast<unsigned>(i))), EntryHexAt(zip, i));
  }
  EXPECT_EQ("testzip=None comment=b''", listing.back());
}

// The executable itself in a folder whose name is no UTF-8 and holds a
// backslash: it finds its INI file, and the archive and the log lie beside it.
TEST_F(SessionDump, ExecutableInAnOddlyNamedFolderKeepsItsIniLogAndArchive) {
  ts::WriteFile(Stream("00000.m2ts"), ts::TransportStream(1, 40));
  const std::string folder = program_.Posix("we\\ird lat\xE9");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  ASSERT_EQ(0, system(("cp " + ts::Quote(program_.Exe()) + " " + ts::Quote(folder + "/tessaloom")).c_str()));
  ts::WriteFile(folder + "/tessaloom.ini", "[Drives]\nD = " + program_.Posix("disc") + ", cdrom\n");
  const ts::CommandResult run = ts::Run("cd " + ts::Quote(folder) + " && ./tessaloom d: < /dev/null");
  EXPECT_EQ(0, run.exitCode);
  // Shown in Windows form, the backslash and the Latin-1 byte as their values.
  std::string shown = "C:" + program_.path() + "/we\\x5Cird lat\\xE9\\";
  for (char& c : shown)
    if (c == '/') c = '\\';
  EXPECT_NE(run.out.find("\r\nTargetFile: " + shown), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\r\nFile >D:\\BDMV\\STREAM\\00000.m2ts< (size >192<)\r\n"), std::string::npos)
      << "the INI beside it maps D:";
  std::vector<std::string> archives, logs;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".zip") archives.push_back(e.path().string());
  for (const auto& e : std::filesystem::directory_iterator(folder + "/log", ec_))
    if (e.path().extension() == ".txt") logs.push_back(e.path().string());
  ASSERT_EQ(1u, archives.size());
  ASSERT_EQ(1u, logs.size());
  EXPECT_EQ(HeadLine("00000.m2ts", 192), ZipListing(archives[0])[0]);
  EXPECT_FALSE(ts::Exists(program_.Posix("we"))) << "no folder tree made of the name before the backslash";
}

// [Drives] as a user writes it: a UTF-8 folder name without a byte-order
// mark, a remark after the type word, a quoted path; a line that cannot be
// used is printed and logged with its reason, and the run goes on.
TEST_F(SessionDump, DrivesLinesAsUsersWriteThem) {
  const std::string urlaub = "Urlaub_\xC3\xBC";
  program_.MakeStreamFolder(urlaub);
  program_.MakeStreamFolder("my copy");
  ts::WriteFile(program_.Posix(urlaub + "/BDMV/STREAM/00000.m2ts"), ts::TransportStream(1, 30));
  ts::WriteFile(program_.Posix("tessaloom.ini"),
                "[LogLevel]\r\n"
                "packer_zip = 2\r\n"
                "[Drives]\r\n"
                "Q = " +
                    program_.Posix(urlaub) +
                    ", cdrom ; the holiday disc\r\n"
                    "R = \"" +
                    program_.Posix("my copy") +
                    "\", cdrom\r\n"
                    "S = discs/relative, cdrom\r\n");
  const ts::CommandResult run = program_.Run({"q:"}, "\n");
  EXPECT_EQ(0, run.exitCode);
  const std::string warning =
      "WARN! [Drives] line 6 >S = discs/relative, cdrom<: a relative path (the folder must begin with /), "
      "the line "
      "is not used";
  EXPECT_NE(run.out.find("\r\n" + warning + "\r\nSpecified drive: q:\r\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("File >Q:\\BDMV\\STREAM\\00000.m2ts< (size >192<)"), std::string::npos) << run.out;
  EXPECT_NE(ts::ReadFile(program_.LogPath()).find("[W]  /  (103) / " + warning + "\r\n"), std::string::npos);
  ASSERT_EQ(1u, program_.Archives().size());
  EXPECT_EQ(HeadLine("00000.m2ts", 192), ZipListing(program_.Archives()[0])[0]);

  const ts::CommandResult quoted = program_.Run({"r:"}, "\n");
  EXPECT_NE(quoted.out.find("\r\nSourceDir : R:\\BDMV\\STREAM\\\r\n"), std::string::npos) << quoted.out;
}

// The log entry is the log as it was when it was added: it ends with the (234) line.
TEST_F(SessionDump, LogEntryEndsWithTheFinalLine) {
  ts::WriteFile(Stream("00000.m2ts"), ts::TransportStream(10, 5));
  const ts::CommandResult run = program_.Run({"d:"}, "\n");
  ASSERT_EQ(1u, program_.Archives().size()) << run.out;
  const std::string zip = program_.Archives()[0];
  const std::string logPath = program_.LogPath();
  const std::string logName = logPath.substr(logPath.rfind('/') + 1);
  const std::vector<std::string> listing = ZipListing(zip);
  ASSERT_EQ(3u, listing.size()) << ::testing::PrintToString(listing);
  EXPECT_EQ(0u, listing[1].find(HexOf(logName) + " flags=0008 method=8 version=20 system=3 mode="))
      << listing[1];
  // The entry takes the log file's status: its mode, and its modification
  // time in local time (DOS dates count in steps of two seconds).
  struct stat st;
  ASSERT_EQ(0, ::stat(logPath.c_str(), &st));
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0177777));
  EXPECT_NE(listing[1].find(std::string(" mode=") + mode + " "), std::string::npos) << listing[1];
  const time_t even = st.st_mtime - st.st_mtime % 2;
  struct tm local;
  ASSERT_NE(nullptr, ::localtime_r(&even, &local));
  char date[32];
  std::strftime(date, sizeof date, " date=%Y-%m-%d %H:%M:%S ", &local);
  EXPECT_NE(listing[1].find(date), std::string::npos) << listing[1] << " / expected" << date;

  const std::string copy = EntryData(zip, logName);
  const std::string log = ts::ReadFile(logPath);
  EXPECT_EQ(log, copy) << "nothing is logged after the (234) line";
  const std::string tail =
      " / Finally add logfile to target file >" + Win(logPath) + "< >>> >" + Win(zip) + "<\r\n";
  ASSERT_GE(copy.size(), tail.size());
  EXPECT_EQ(tail, copy.substr(copy.size() - tail.size()));
  EXPECT_NE(copy.find("[I]  /  (234)"), std::string::npos);
  EXPECT_NE(copy.find("[D]  /  (210) / Anzahl Bytes gelesen >1920<\r\n"), std::string::npos)
      << "the body's debug lines reach the log";
}

TEST_F(SessionDump, EmptyStreamFolderGivesOnlyTheLog) {
  const ts::CommandResult run = program_.Run({"d:"}, "\n");
  ASSERT_EQ(1u, program_.Archives().size()) << run.out;
  const std::vector<std::string> listing = ZipListing(program_.Archives()[0]);
  const std::string logPath = program_.LogPath();
  ASSERT_EQ(2u, listing.size()) << ::testing::PrintToString(listing);
  EXPECT_EQ(0u, listing[0].find(HexOf(logPath.substr(logPath.rfind('/') + 1)) + " ")) << listing[0];
}

TEST_F(SessionDump, DriveWithoutTheStreamFolderMakesNoArchive) {
  program_.MapDrive('E', "blank", "cdrom");
  const ts::CommandResult run = program_.Run({"e:"}, "\n");
  EXPECT_EQ(0, run.exitCode);
  EXPECT_NE(
      run.out.find("\r\nERROR! ExamineDirectory >E:\\BDMV\\STREAM\\< failed!\r\nPress ENTER to exit\r\n"),
      std::string::npos)
      << run.out;
  EXPECT_NE(ts::ReadFile(program_.LogPath())
                .find("[E]  /  (167) / ERROR! ExamineDirectory >E:\\BDMV\\STREAM\\< failed!"),
            std::string::npos);
  EXPECT_TRUE(program_.Archives().empty());
}

// The archive path is taken by a folder for every second of the next minute,
// so the writer cannot be opened there.
TEST_F(SessionDump, ArchiveThatCannotBeCreated) {
  ts::WriteFile(Stream("00000.m2ts"), ts::TransportStream(10, 6));
  const time_t now = time(nullptr);
  for (int s = 0; s < 60; ++s) {
    const time_t t = now + s;
    struct tm local;
    localtime_r(&t, &local);
    char name[32];
    strftime(name, sizeof name, "%Y%m%d_%H%M%S.zip", &local);
    ASSERT_EQ(0, mkdir(program_.Posix(name).c_str(), 0755));
  }
  const ts::CommandResult run = program_.Run({"d:"}, "\n");
  EXPECT_EQ(0, run.exitCode);
  const std::regex failed(
      R"(\r\nERROR! Couldn't create >C:\\.*\\\d{8}_\d{6}\.zip<\r\nPress ENTER to exit\r\n)");
  EXPECT_TRUE(std::regex_search(run.out, failed)) << run.out;
  EXPECT_NE(ts::ReadFile(program_.LogPath()).find("[E]  /  (176) / ERROR! Couldn't create >"),
            std::string::npos);
}

// Only the disc's own regular files are read. Each row is a name in the
// stream folder and what it is; the rows with a head are read (and stored
// under their own name), every other one is passed over with a log line that
// names it and says why, and nothing of a file outside the disc reaches the
// archive. The run must end by itself: a FIFO opened the usual way would wait
// for a writer for ever.
TEST_F(SessionDump, OnlyTheDiscsOwnRegularFilesAreRead) {
  const std::string secret = "secret of the user, not of the disc\n";
  ts::WriteFile(program_.Posix("secret.txt"), secret);
  ASSERT_EQ(0, mkdir(program_.Posix("disc/extra").c_str(), 0755));
  const std::string a = ts::TransportStream(100, 21);
  const std::string b = ts::TransportStream(3, 22);
  ts::WriteFile(Stream("00000.m2ts"), a);
  ts::WriteFile(program_.Posix("disc/extra/inside.bin"), b);
  ASSERT_EQ(0, mkfifo(program_.Posix("disc/extra/pipe").c_str(), 0644));
  ASSERT_EQ(0, mkdir(program_.Posix("outside").c_str(), 0755));
  ts::WriteFile(program_.Posix("outside/00000.m2ts"), secret);

  struct Row {
    std::string name;
    std::string link;  // the link's text; empty: made by `make`
    std::string why;   // the reason logged; empty: read, with `head`
    std::string head;
  };
  std::vector<Row> rows = {
      {"00000.m2ts", "", "", a.substr(0, 12288)},
      {"00001.m2ts", program_.Posix("secret.txt"), "a link that leads out of the disc", ""},
      {"00002.m2ts", "../../extra/inside.bin", "", b},
      {"00003.m2ts", "00000.m2ts", "", a.substr(0, 12288)},
      {"00004.m2ts", program_.Posix("disc/extra/inside.bin"), "", b},
      {"00005.m2ts", "../../../secret.txt", "a link that leads out of the disc", ""},
      {"00006.m2ts", "", "a FIFO", ""},
      {"00007.m2ts", "../../extra/pipe", "a FIFO", ""},
      {"00008.m2ts", "/nonexistent/stream", "a link that leads out of the disc", ""},
      {"00009.m2ts", program_.Posix("outside"), "a link that leads out of the disc", ""},
      {"00010.m2ts", "/dev/null", "a link that leads out of the disc", ""},
      {"00011.m2ts", "", "a socket", ""},
  };
  ASSERT_EQ(0, mkfifo(Stream("00006.m2ts").c_str(), 0644));
  const ts::CommandResult socket =
      ts::Run("cd " + ts::Quote(stream_) +
              " && python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('00011.m2ts')\"");
  ASSERT_EQ(0, socket.exitCode) << socket.out;
  // A device node needs root to be made; otherwise that row is left out.
  if (mknod(Stream("00012.m2ts").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    rows.push_back({"00012.m2ts", "", "a device", ""});
  } else {
    std::printf("not root: no device node in the stream folder\n");
  }
  for (const Row& row : rows) {
    if (!row.link.empty()) {
      ASSERT_EQ(0, symlink(row.link.c_str(), Stream(row.name).c_str())) << row.name;
    }
  }

  const ts::CommandResult run =
      ts::Run("cd " + ts::Quote(program_.path()) + " && timeout 60 ./tessaloom d: </dev/null");
  EXPECT_EQ(0, run.exitCode) << "the run must end by itself\n" << run.out;
  ASSERT_EQ(1u, program_.Archives().size()) << run.out;
  const std::string zip = program_.Archives()[0];
  const ts::CommandResult unzip = ts::Run("unzip -t " + ts::Quote(zip));
  EXPECT_EQ(0, unzip.exitCode) << unzip.out;

  const std::string log = ts::ReadFile(program_.LogPath());
  std::vector<std::string> expectedListing;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = "D:\\BDMV\\STREAM\\" + row.name;
    const std::string passedOver = "[W]  /  (183) / WARN! Passed over >" + path + "< - ";
    if (row.why.empty()) {
      expectedListing.push_back(HeadLine(row.name, static_cast<int>(row.head.size())));
      EXPECT_EQ(row.head, EntryData(zip, row.name));
      EXPECT_NE(run.out.find("File >" + path + "< (size >"), std::string::npos) << run.out;
      EXPECT_EQ(log.find(passedOver), std::string::npos);
    } else {
      EXPECT_NE(log.find(passedOver + row.why + "\r\n"), std::string::npos) << log;
      EXPECT_EQ(run.out.find(path), std::string::npos)
          << "passed over as a folder is, without a console line";
    }
  }
  std::vector<std::string> listing = ZipListing(zip);
  ASSERT_EQ(expectedListing.size() + 2, listing.size()) << ::testing::PrintToString(listing);
  listing.resize(expectedListing.size());
  EXPECT_EQ(expectedListing, listing);
  EXPECT_EQ(ts::ReadFile(zip).find("secret of the user"), std::string::npos);
  EXPECT_EQ(run.out.find("ERROR!"), std::string::npos) << run.out;
}

// A stream folder that is itself a link out of the disc offers nothing to read.
TEST_F(SessionDump, StreamFolderLinkedOutOfTheDiscIsNotRead) {
  program_.MapDrive('E', "linked", "cdrom");
  ASSERT_EQ(0, mkdir(program_.Posix("linked/BDMV").c_str(), 0755));
  ASSERT_EQ(0, mkdir(program_.Posix("elsewhere").c_str(), 0755));
  ts::WriteFile(program_.Posix("elsewhere/00000.m2ts"), "secret of the user");
  ASSERT_EQ(0, symlink(program_.Posix("elsewhere").c_str(), program_.Posix("linked/BDMV/STREAM").c_str()));
  const ts::CommandResult run = program_.Run({"e:"}, "\n");
  ASSERT_EQ(1u, program_.Archives().size()) << run.out;
  EXPECT_EQ(1u + 1u, ZipListing(program_.Archives()[0]).size()) << "only the log";
  EXPECT_NE(ts::ReadFile(program_.LogPath())
                .find("WARN! Passed over >E:\\BDMV\\STREAM\\00000.m2ts< - a link that leads out of the disc"),
            std::string::npos);
  EXPECT_EQ(ts::ReadFile(program_.Archives()[0]).find("secret of the user"), std::string::npos);
}

// Every entry's Unix owner field ("ux") holds user and group 0, the log's
// too, whoever owns the log file (as root the test gives it another owner;
// otherwise it is the user's own, who is not 0 either).
TEST_F(SessionDump, OwnerFieldsHoldUserAndGroupZero) {
  ts::WriteFile(Stream("00000.m2ts"), ts::TransportStream(10, 23));
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char name[64];
  strftime(name, sizeof name, "log/%Y-%m-%d_tessaloom.txt", &local);
  ASSERT_EQ(0, mkdir(program_.Posix("log").c_str(), 0755));
  ts::WriteFile(program_.Posix(name), "");
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(program_.Posix(name).c_str(), 4242, 4343));
  }
  const ts::CommandResult run = program_.Run({"d:"}, "\n");
  ASSERT_EQ(1u, program_.Archives().size()) << run.out;
  static const char kScript[] = R"PY(
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        extra, ux = i.extra, 'none'
        while len(extra) >= 4:
            tag, size = struct.unpack('<HH', extra[:4])
            body = extra[4:4 + size]
            if tag == 0x7875:
                uid = int.from_bytes(body[2:2 + body[1]], 'little')
                at = 2 + body[1]
                gid = int.from_bytes(body[at + 1:at + 1 + body[at]], 'little')
                ux = '%d/%d' % (uid, gid)
            extra = extra[4 + size:]
        print(i.filename, ux)
)PY";
  const ts::CommandResult owners =
      ts::Run("python3 -c " + ts::Quote(kScript) + " " + ts::Quote(program_.Archives()[0]));
  const std::string logName = std::string(name).substr(4);
  EXPECT_EQ("00000.m2ts 0/0\n" + logName + " 0/0\n", owners.out);
}

// A log place planted by another hand: a "log" link beside the executable, a
// link at the log's name, a second name of another file there. The log is
// never written into the file they lead to, that file never goes into the
// archive, and the run's log goes to the temporary folder and into the
// archive as its last entry all the same.
TEST_F(SessionDump, PlantedLogPlaceSendsTheLogToTheTemporaryFolder) {
  ts::WriteFile(Stream("00000.m2ts"), ts::TransportStream(10, 24));
  const std::string secret = "secret of the user, not of the log\n";
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char day[64];
  strftime(day, sizeof day, "%Y-%m-%d_tessaloom.txt", &local);
  const std::string name = day;
  ASSERT_EQ(0, mkdir(program_.Posix("elsewhere").c_str(), 0755));
  const std::string planted = program_.Posix("elsewhere/" + name);
  struct Case {
    const char* label;
    std::function<bool()> plant;
  };
  const std::vector<Case> cases = {
      {"log folder is a link",
       [&] { return symlink(program_.Posix("elsewhere").c_str(), program_.Posix("log").c_str()) == 0; }},
      {"log file is a link",
       [&] {
         return mkdir(program_.Posix("log").c_str(), 0755) == 0 &&
                symlink(planted.c_str(), program_.Posix("log/" + name).c_str()) == 0;
       }},
      {"log file has a second name",
       [&] {
         return mkdir(program_.Posix("log").c_str(), 0755) == 0 &&
                link(planted.c_str(), program_.Posix("log/" + name).c_str()) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ts::WriteFile(planted, secret);
    ASSERT_TRUE(c.plant());
    const ts::CommandResult run = program_.Run({"d:"}, "\n");
    EXPECT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ(secret, ts::ReadFile(planted));
    ASSERT_EQ(1u, program_.Archives().size()) << run.out;
    const std::string zip = program_.Archives()[0];
    EXPECT_EQ(0, ts::Run("unzip -tq " + ts::Quote(zip)).exitCode);
    const std::vector<std::string> listing = ZipListing(zip);
    ASSERT_EQ(3u, listing.size()) << ::testing::PrintToString(listing);
    EXPECT_EQ(0u, listing[1].find(HexOf(name) + " ")) << "the log is the last entry";
    EXPECT_EQ(ts::ReadFile(zip).find("secret of the user"), std::string::npos);
    EXPECT_EQ(EntryData(zip, name).find("secret of the user"), std::string::npos);
    EXPECT_NE(EntryData(zip, name).find("Finally add logfile to target file >"), std::string::npos);
    EXPECT_EQ(run.out.find("AddPackFile failed"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\\log\\" + name), std::string::npos) << "not the planted place\n" << run.out;
    std::error_code ec;
    std::filesystem::remove_all(program_.Posix("log"), ec);
    std::filesystem::remove(zip, ec);
  }
}

// Names that one byte per character cannot hold (CJK, emoji, line and
// paragraph marks, bidirectional and zero-width characters) are stored as
// UTF-8 with bit 11, so two of them never become one name; a Latin-1 name
// keeps its one byte per character without the flag.
TEST_F(SessionDump, NamesBeyondOneBytePerCharacterAreUtf8) {
  const std::vector<std::string> names = {
      "\xE6\x97\xA5\xE6\x9C\xAC.m2ts",  // 日本
      "\xE4\xB8\xAD\xE5\x9B\xBD.m2ts",  // 中国
      "a\xE2\x80\xA8"
      "b.m2ts",  // U+2028
      "\xE2\x80\xAE"
      "cba.m2ts",  // U+202E
      "\xEF\xBB\xBF"
      "x.m2ts",                 // U+FEFF
      "\xF0\x9F\x8E\xAC.m2ts",  // an emoji, above U+FFFF
      "caf\xC3\xA9.m2ts",       // café: one byte per character
  };
  for (size_t i = 0; i < names.size(); ++i)
    ts::WriteFile(Stream(names[i]), ts::TransportStream(1, 50 + static_cast<unsigned>(i)));
  const ts::CommandResult run = program_.Run({"d:"}, "\n");
  ASSERT_EQ(1u, program_.Archives().size()) << run.out;
  const std::string zip = program_.Archives()[0];
  EXPECT_EQ(0, ts::Run("unzip -tq " + ts::Quote(zip)).exitCode);
  // Each entry's name bytes as stored, its bit 11, and its data.
  static const char kScript[] = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist()[:-1]:
        utf8 = i.flag_bits & 0x800 != 0
        print(i.orig_filename.encode('utf-8' if utf8 else 'cp437').hex(), utf8, z.read(i).hex())
)PY";
  std::string expected;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool utf8 = names[i] != "caf\xC3\xA9.m2ts";
    expected += HexOf(utf8 ? names[i] : "caf\xE9.m2ts") + (utf8 ? " True " : " False ") +
                HexOf(ts::TransportStream(1, 50 + static_cast<unsigned>(i))) + "\n";
  }
  std::string listing = ts::Run("python3 -c " + ts::Quote(kScript) + " " + ts::Quote(zip)).out;
  // The listing's order is the disc's; compare as sets of lines.
  auto sorted = [](const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      lines.push_back(text.substr(pos, end - pos));
      pos = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted(expected), sorted(listing));
}

// The local date and time `t` as an archive's name.
std::string ArchiveNameAt(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  char name[32];
  strftime(name, sizeof name, "%Y%m%d_%H%M%S.zip", &local);
  return name;
}

// The time an archive's name tells; -1 when it is not of the form.
time_t TimeOfArchiveName(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  if (!std::regex_match(name, std::regex(R"(\d{8}_\d{6}\.zip)"))) return -1;
  struct tm local = {};
  local.tm_year = std::stoi(name.substr(0, 4)) - 1900;
  local.tm_mon = std::stoi(name.substr(4, 2)) - 1;
  local.tm_mday = std::stoi(name.substr(6, 2));
  local.tm_hour = std::stoi(name.substr(9, 2));
  local.tm_min = std::stoi(name.substr(11, 2));
  local.tm_sec = std::stoi(name.substr(13, 2));
  local.tm_isdst = -1;
  return mktime(&local);
}

// The regular files among the archives (no planted link).
std::vector<std::string> RegularArchives(const ts::ProgramFolder& program) {
  std::vector<std::string> found;
  for (const std::string& zip : program.Archives()) {
    struct stat st;
    if (lstat(zip.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(zip);
  }
  return found;
}

class SessionDumpNames : public SessionDump {
 protected:
  void MakeStreams(int count) {
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%05d.m2ts", i);
      ts::WriteFile(Stream(name), ts::TransportStream(1, 1000 + static_cast<unsigned>(i)));
    }
  }
  // A whole archive (unzip -t, python zipfile) of `heads` heads and the log.
  void ExpectWhole(const std::string& zip, size_t heads) {
    SCOPED_TRACE(zip);
    const ts::CommandResult unzip = ts::Run("unzip -tq " + ts::Quote(zip));
    EXPECT_EQ(0, unzip.exitCode) << unzip.out;
    const std::vector<std::string> listing = ZipListing(zip);
    ASSERT_EQ(heads + 2, listing.size());
    EXPECT_EQ(HeadLine("00000.m2ts", 192), listing[0]);
    EXPECT_EQ("testzip=None comment=b''", listing.back());
  }
};

// Two dumps 0.1 s apart, in the same second: each makes an archive of its
// own, whole, under a name of the time form that tells a second of its run;
// neither deletes or overwrites the other's.
TEST_F(SessionDumpNames, TwoDumpsInTheSameSecondKeepBothArchives) {
  constexpr int kStreams = 2000;
  MakeStreams(kStreams);
  // Start early in a second, so that both dumps come to their archive in it;
  // not in its first milliseconds, where time(), which names the archive,
  // may still tell the second before (it reads a clock that lags by a tick).
  timespec now;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    clock_gettime(CLOCK_REALTIME, &now);
  } while (now.tv_nsec > 100000000 || now.tv_nsec < 20000000);
  const time_t started = now.tv_sec;
  const std::string dir = ts::Quote(program_.path());
  const ts::CommandResult run =
      ts::Run("cd " + dir + " && { ./tessaloom d: </dev/null >first.txt 2>&1 & sleep 0.1; " +
              "./tessaloom d: </dev/null >second.txt 2>&1; wait; }");
  const time_t ended = time(nullptr);
  ASSERT_EQ(0, run.exitCode) << run.out;

  const std::vector<std::string> archives = program_.Archives();
  ASSERT_EQ(2u, archives.size());
  EXPECT_NE(archives[0], archives[1]);
  for (const std::string& zip : archives) {
    const time_t told = TimeOfArchiveName(zip);
    EXPECT_GE(told, started) << zip;
    EXPECT_LE(told, ended) << zip;
    ExpectWhole(zip, kStreams);
  }
  // Each run reports the archive it made, and a run that found its name
  // taken says so and names its new target.
  std::vector<std::string> targets;
  for (const char* out : {"first.txt", "second.txt"}) {
    const std::string console = ts::ReadFile(program_.Posix(out));
    const std::string target = ts::Between(console, "< >>> >", "<\r\n");
    targets.push_back(target);
    const std::string firstTarget = ts::Between(console, "\r\nTargetFile: ", "\r\n");
    if (firstTarget != target) {
      std::printf("%s found its first name taken and waited for the next second\n", out);
      EXPECT_NE(console.find("\r\nWARN! Target file >" + firstTarget +
                             "< exists - waiting for the next second\r\nTargetFile: " + target + "\r\n"),
                std::string::npos)
          << console.substr(0, 600);
    }
  }
  EXPECT_NE(targets[0], targets[1]);
  EXPECT_EQ(std::vector<std::string>({Win(archives[0]), Win(archives[1])}),
            (targets[0] < targets[1] ? targets : std::vector<std::string>({targets[1], targets[0]})));
}

// Links planted at the archive names of this and the next two seconds (as
// anyone may in a shared folder): the files they lead to stay untouched, the
// links stay, and the archive is made under a later name. Three seconds, so
// that a program that starts a second or two late still meets one.
TEST_F(SessionDumpNames, PlantedLinksAtTheArchiveNameAreNeverFollowed) {
  MakeStreams(3);
  const std::string victim = program_.Posix("victim.txt");
  const std::string kept = "a file the dump must never write\n";
  ts::WriteFile(victim, kept);
  const time_t now = time(nullptr);
  std::vector<std::string> planted;
  for (int s = 0; s < 3; ++s) {
    planted.push_back(program_.Posix(ArchiveNameAt(now + s)));
    ASSERT_EQ(0, symlink(victim.c_str(), planted.back().c_str()));
  }
  // A link that leads nowhere yet: following it would make a file there.
  const std::string nowhere = program_.Posix("nowhere.bin");
  ASSERT_EQ(0, unlink(planted[1].c_str()));
  ASSERT_EQ(0, symlink(nowhere.c_str(), planted[1].c_str()));

  const ts::CommandResult run = program_.Run({"d:"}, "\n");
  EXPECT_EQ(0, run.exitCode);
  EXPECT_EQ(kept, ts::ReadFile(victim));
  EXPECT_FALSE(ts::Exists(nowhere));
  for (const std::string& link : planted) {
    struct stat st;
    ASSERT_EQ(0, lstat(link.c_str(), &st)) << link;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  const std::vector<std::string> archives = RegularArchives(program_);
  ASSERT_EQ(1u, archives.size()) << run.out;
  EXPECT_GT(TimeOfArchiveName(archives[0]), now + 2) << archives[0];
  ExpectWhole(archives[0], 3);
  EXPECT_NE(run.out.find("\r\nTargetFile: " + Win(archives[0]) + "\r\n"), std::string::npos) << run.out;
  size_t warned = 0;
  for (const std::string& link : planted)
    if (run.out.find("\r\nWARN! Target file >" + Win(link) + "< exists - waiting for the next second\r\n") !=
        std::string::npos)
      ++warned;
  EXPECT_GE(warned, 1u) << run.out;
}

// The console's reader goes away early (`| head -c 300`): the console is
// closed, not the program. The dump goes on, every line reaches the log, the
// archive is completed, and the exit code is 0, not death by SIGPIPE.
TEST_F(SessionDumpNames, ConsoleReaderThatGoesAwayClosesOnlyTheConsole) {
  // Far more console output than a pipe holds, so that writes meet the closed pipe.
  constexpr int kStreams = 2000;
  MakeStreams(kStreams);
  const ts::CommandResult run =
      ts::Run("cd " + ts::Quote(program_.path()) +
              " && { ./tessaloom d: </dev/null; echo $? >status.txt; } | head -c 300 "
              ">head.txt");
  EXPECT_EQ(0, run.exitCode) << run.out;
  EXPECT_EQ("0\n", ts::ReadFile(program_.Posix("status.txt")));
  EXPECT_EQ(300, ts::SizeOf(program_.Posix("head.txt")));
  ASSERT_EQ(1u, program_.Archives().size());
  ExpectWhole(program_.Archives()[0], kStreams);
  const std::string log = ts::ReadFile(program_.LogPath());
  EXPECT_NE(log.find("(185) / File >D:\\BDMV\\STREAM\\01999.m2ts< (size >192<)\r\n"), std::string::npos);
  EXPECT_NE(log.find("(234) / Finally add logfile to target file >"), std::string::npos);
  size_t fileLines = 0;
  for (size_t at = log.find("(185) / File >"); at != std::string::npos;
       at = log.find("(185) / File >", at + 1))
    ++fileLines;
  EXPECT_EQ(static_cast<size_t>(kStreams), fileLines);
}

// A stream file that cannot be opened (a link to a file the disc does not hold) stops the dump
// after the archive was made: it stays without central directory until the
// release completes it with the heads added before.
class SessionDumpFailure : public SessionDump {
 protected:
  void SetUp() override {
    SessionDump::SetUp();
    head_ = ts::TransportStream(100, 7);
    ts::WriteFile(Stream("00000.m2ts"), head_);
    ASSERT_EQ(0, symlink("00009.m2ts", Stream("00001.m2ts").c_str()));
    ts::WriteFile(Stream("00002.m2ts"), head_);
  }

  // Starts the tool and waits for the common end; the archive is checked there.
  void RunToTheWait(ts::PtyDriver* pty) {
    ASSERT_TRUE(pty->Spawn({program_.Exe(), "d:"}, program_.path()));
    ASSERT_NE(pty->WaitFor("Press ENTER to exit"), std::string::npos) << pty->Output();
    ASSERT_NE(pty->Output().find("File >D:\\BDMV\\STREAM\\00001.m2ts< (size >"), std::string::npos);
    ASSERT_NE(pty->Output().find("\r\nERROR! CreateFile failed!\r"), std::string::npos) << pty->Output();
    ASSERT_EQ(1u, program_.Archives().size());
    EXPECT_FALSE(HasCentralDirectory(program_.Archives()[0])) << "incomplete while the wait goes on";
  }

  void ExpectCompletedWithTheFirstHead() {
    ASSERT_EQ(1u, program_.Archives().size());
    const std::string zip = program_.Archives()[0];
    const ts::CommandResult unzip = ts::Run("unzip -t " + ts::Quote(zip));
    EXPECT_EQ(0, unzip.exitCode) << unzip.out;
    const std::vector<std::string> listing = ZipListing(zip);
    const std::vector<std::string> expected = {HeadLine("00000.m2ts", 12288), "testzip=None comment=b''"};
    EXPECT_EQ(expected, listing);
    EXPECT_EQ(head_.substr(0, 12288), EntryData(zip, "00000.m2ts"));
    EXPECT_NE(ts::ReadFile(program_.LogPath()).find("[E]  /  (191) / ERROR! CreateFile failed!"),
              std::string::npos);
  }

  std::string head_;
};

TEST_F(SessionDumpFailure, CompletedAfterEnter) {
  ts::PtyDriver pty;
  RunToTheWait(&pty);
  pty.Type("\r");
  EXPECT_EQ(0, pty.Wait());
  ExpectCompletedWithTheFirstHead();
}

// The close event (SIGHUP) while the program waits: its handler runs the release.
TEST_F(SessionDumpFailure, CompletedByTheCloseEvent) {
  ts::PtyDriver pty;
  RunToTheWait(&pty);
  pty.Signal(SIGHUP);
  EXPECT_EQ(128 + SIGHUP, pty.Wait()) << "the signal's default action ends the process";
  ExpectCompletedWithTheFirstHead();
}

// The terminal window goes away: the master side closes.
TEST_F(SessionDumpFailure, CompletedWhenTheTerminalGoesAway) {
  ts::PtyDriver pty;
  RunToTheWait(&pty);
  pty.HangUp();
  const int exitCode = pty.Wait();
  EXPECT_TRUE(exitCode == 128 + SIGHUP || exitCode == 0) << exitCode;
  ExpectCompletedWithTheFirstHead();
}

}  // namespace
