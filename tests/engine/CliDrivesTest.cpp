// kelburn-cli's drive commands against the virtual recorder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "CliSupport.h"
#include "DriveTestSupport.h"

namespace kel::test {
namespace {

#ifndef _WIN32  // the runs go through a POSIX shell

// Runs kelburn-cli as a child process through a POSIX shell and judges it by exit status and
// printed text. Drives are named by URLs whose path is an image file, so a medium lives in that
// file and its ".state" companion and carries over from one run to the next within a test. Each
// test takes its folder from TempDir and builds its URLs on it. Status 1 is expected where a
// command fails or is refused, status 2 where the command line itself is unusable.
TEST(CliDrives, DrivesListsTheDrivesOfTheEnvironment) {
  std::string dir = TempDir("cli");
  CliRun r = Cli("drives virtual:cd-rw:" + dir + "/a.img");
  EXPECT_EQ(r.status, 0);
  // The two spaces after KELBURN come from SCSI INQUIRY's fixed widths: the vendor field is 8
  // characters, so the 7-letter name is padded by one before the separator. The product fills its
  // 16 exactly. The space before the line feed is matched too.
  EXPECT_NE(r.out.find("\t0:0:0,virtual:cd-rw:" + dir + "/a.img: KELBURN  VIRTUAL RECORDER 1.00 \n"), std::string::npos)
      << r.out;
}

TEST(CliDrives, InfoShowsTheMediumAndTheDrivesAnswers) {
  std::string dir = TempDir("cli");
  std::string drive = "virtual:dvd+r:" + dir + "/b.img";
  CliRun r = Cli("info -d " + drive + " --log " + dir + "/drive.elg");
  ASSERT_EQ(r.status, 0) << r.out;
  // Size and block count must agree: 2295104 blocks of 2048 bytes are 2295104 / 512 = 4482.625 MB,
  // shown rounded as 4,482.63.
  for (const char* line : {"Device is ready and media is present: yes\n", "Disc in drive: DVDPLUSR\n",
                           "DISC Writable: yes\n", "DISC Erasable: no\n", "Total Size: 4,482.63 MB\n",
                           "Free blocks: 2295104\n", "Sessions: 0\n", "Max write speed: 22,160 KB/s\n",
                           "DVD+R: Read yes, Write yes\n", "HD DVD ROM: Read no, Write -\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  FILE* f = std::fopen((dir + "/drive.elg").c_str(), "rb");
  ASSERT_TRUE(f);
  char head[64] = {};
  // One byte less than the buffer is read, so the zeroed last byte still ends the string built
  // from it below.
  EXPECT_GT(std::fread(head, 1, sizeof head - 1, f), 0u);
  std::fclose(f);
  // rfind from position 0 can match only at the start, which makes this a test of the log's first
  // bytes.
  EXPECT_EQ(std::string(head).rfind("Kelburn engine", 0), 0u);
}

// A drive that predates GET CONFIGURATION shows the DVD+R its structure says, not a CD.
TEST(CliDrives, InfoWithoutGetConfigurationShowsTheMediumItsStructureShows) {
  CliRun r = Cli("info -d 'virtual:dvd+r:" + TempDir("cli") + "/e.img?fault=no-get-configuration'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Disc in drive: DVDPLUSR\n"), std::string::npos) << r.out;
}

// A read-only drive shows what it reads and no writing, and an erase or a recording is refused
// before anything is sent that would erase or write.
TEST(CliDrives, AReadOnlyDriveShowsNoWritingAndRefusesToEraseOrRecord) {
  std::string dir = TempDir("cli");
  std::filesystem::create_directories(dir + "/src");
  // A real source file, so that the burn is refused because of the drive and not for want of
  // something to record.
  std::ofstream(dir + "/src/a.txt") << "a\n";
  // The single quotes are part of the string: they keep the shell from taking the "?" as a
  // wildcard wherever the URL is used.
  std::string drive = "'virtual:cd-rw:" + dir + "/rw.img?fault=read-only'";
  CliRun info = Cli("info -d " + drive);
  ASSERT_EQ(info.status, 0) << info.out;
  for (const char* line : {"Disc in drive: CDROM\n", "Test Write: no\n", "CDRW: Read yes, Write no\n",
                           "DVD+R: Read yes, Write no\n", "BDR: Read yes, Write no\n", "BDRE: Read yes, Write no\n",
                           "HD DVD R: Read no, Write no\n"})
    EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
  CliRun erase = Cli("erase -d " + drive + " --log " + dir + "/erase.elg");
  EXPECT_EQ(erase.status, 1);
  EXPECT_NE(erase.out.find("kelburn-cli: erase: the medium could not be erased (the drive cannot erase: it only "
                           "reads media)\n"),
            std::string::npos)
      << erase.out;
  CliRun burn = Cli("burn -d " + drive + " --log " + dir + "/burn.elg " + dir + "/src");
  EXPECT_EQ(burn.status, 1);
  EXPECT_NE(burn.out.find("kelburn-cli: burn: the drive cannot record: it only reads media; nothing was written\n"),
            std::string::npos)
      << burn.out;
  for (const char* log : {"/erase.elg", "/burn.elg"}) {
    std::ifstream in(dir + log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty or missing log would pass the search for forbidden commands without proving
    // anything.
    EXPECT_FALSE(text.empty()) << log;
    for (const char* command : {"BLANK", "FORMAT UNIT", "WRITE (10)"})
      EXPECT_EQ(text.find(command), std::string::npos) << log << " " << command;
  }
}

TEST(CliDrives, TrayLockAndSpeedCommands) {
  std::string drive = "virtual:dvd-r:" + TempDir("cli") + "/c.img";
  EXPECT_EQ(Cli("load -d " + drive).status, 0);
  EXPECT_EQ(Cli("eject --immediate -d " + drive).status, 0);
  EXPECT_EQ(Cli("lock -d " + drive).status, 0);
  EXPECT_EQ(Cli("unlock -d " + drive).status, 0);
  CliRun speed = Cli("speed -d " + drive + " --write 6000");
  EXPECT_EQ(speed.status, 0);
  // The speed reported is not the 6000 asked for but 5,540, which is 4 times the DVD single speed
  // of 1,385 KB/s; 5 times would be 6,925, above the request.
  EXPECT_NE(speed.out.find("Write speed: 5,540 KB/s\n"), std::string::npos) << speed.out;
  EXPECT_EQ(Cli("speed -d " + drive + " --write fast").status, 2);
}

TEST(CliDrives, ADamagedVirtualMediumIsRefusedWithTheLineAtFault) {
  std::string dir = TempDir("cli");
  FILE* f = std::fopen((dir + "/d.img").c_str(), "wb");
  ASSERT_TRUE(f);
  std::fclose(f);
  f = std::fopen((dir + "/d.img.state").c_str(), "wb");
  ASSERT_TRUE(f);
  // The third line written is "formatted 0", and that is the line number the message has to give.
  std::fputs("kind dvd+r\nprofile 27\nformatted 0\nfinalized 0\nhighwater 0\nsession closed\nsession open\n", f);
  std::fclose(f);
  // Bounded, so that a recorder that loops on the state fails the test instead of hanging it.
  Output r = Shell("timeout -s KILL 300 " + std::string(KELBURN_CLI) + " info -d virtual:dvd+r:" + dir + "/d.img");
  // A run that timeout had to kill does not end with status 1, so a hang cannot pass for a
  // refusal.
  EXPECT_EQ(r.status, 1) << r.text;
  EXPECT_NE(r.text.find(dir + "/d.img.state is damaged at line 3: "), std::string::npos) << r.text;
}

// Reading a medium never makes its files: a virtual drive's medium exists once it is recorded.
TEST(CliDrives, ReadingAMediumThatDoesNotExistMakesNoFiles) {
  std::string dir = TempDir("cli"), drive = "virtual:dvd+r:" + dir + "/new.img";
  CliRun info = Cli("info -d " + drive);
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("Sessions: 0\n"), std::string::npos) << info.out;
  CliRun listed = Cli("ls-disc -d " + drive);
  EXPECT_EQ(listed.status, 1);
  EXPECT_NE(listed.out.find("ls-disc: the disc holds no session"), std::string::npos) << listed.out;
  // Neither command was given a log or an output file in this folder, so anything found here would
  // be the image or its state.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// An option of a virtual drive's URL that it does not know is refused, naming it; a "?" that
// starts no option is part of the path.
TEST(CliDrives, AnUnknownURLOptionIsRefusedNamingIt) {
  std::string dir = TempDir("cli");
  // The quotes matter twice in this test: unquoted, "?" is a shell wildcard and the "&" of the
  // second URL would end the command and put it in the background.
  CliRun unknown = Cli("info -d '" + ("virtual:dvd+r:" + dir + "/img?x=1") + "'");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.out.find("unknown option 'x' (a virtual drive takes fault=LIST) in virtual:dvd+r:" + dir + "/img?x=1"),
            std::string::npos)
      << unknown.out;
  // Has to be checked before the burn below, which records its image into this same folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // The first option is a valid fault, so the refusal shows that options after the "&" are checked
  // as well.
  CliRun both = Cli("info -d '" + ("virtual:dvd+r:" + dir + "/img?fault=busy:1@0&speed=2") + "'");
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.out.find("unknown option 'speed'"), std::string::npos) << both.out;
  std::string odd = dir + "/what?.img", source = TempDir("cli-source");
  CliRun path = Cli("burn -d 'virtual:dvd+r:" + odd + "' '" + source + "'");
  EXPECT_EQ(path.status, 0) << path.out;
  // The file exists under its full name, "?" included, so the path was not cut at that character.
  EXPECT_TRUE(std::filesystem::exists(odd));
}

TEST(CliDrives, BadDrivesFailWithAReason) {
  CliRun none = Cli("info -d 7");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("there is no drive 7"), std::string::npos) << none.out;
  // Port 1 of the loopback interface normally has no listener, so the connection fails without
  // needing a network.
  CliRun unreachable = Cli("info -d iscsi://127.0.0.1:1/iqn.2026-01.org.kelburn:none/1");
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_NE(unreachable.out.find("cannot reach"), std::string::npos) << unreachable.out;
  // Without -d the command line is incomplete, hence 2 and not the 1 of a drive that cannot be
  // opened.
  EXPECT_EQ(Cli("info").status, 2);
}

#endif

}  // namespace
}  // namespace kel::test
