// What the Win32 layer does differently from the POSIX one: short names come from the file
// system, the completion channel is a window in the thread's real message queue, files are opened
// with sharing rules, and text uses the system's code page and collation.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "completion/Completion.h"
#include "component/Component.h"
#include "platform/Platform.h"
#include "platform/ShortNames.h"
#include "platform/win32/Win32.h"
#include "TestUtil.h"
#include "tree/Tree.h"

using namespace kel;
using testutil::A;
using testutil::TempDir;
using testutil::W;

namespace {

// The short form of a path's last component, as the file system reports it for the whole path.
std::u16string FileSystemShortName(const std::filesystem::path& path) {
  // MAX_PATH bounds the result. On success the call returns the length without the terminating
  // null, which is the count the string below is built from.
  wchar_t buf[MAX_PATH];
  DWORD n = GetShortPathNameW(path.c_str(), buf, MAX_PATH);
  EXPECT_GT(n, 0u) << path.string();
  std::wstring shortPath(buf, n);
  // With no backslash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
  // kept.
  std::wstring last = shortPath.substr(shortPath.find_last_of(L'\\') + 1);
  return std::u16string(last.begin(), last.end());
}

// Delivers what is queued for this thread the way every Windows program's own loop does.
int PlainMessageLoop() {
  // The null window and zero filters take messages for any window of the calling thread.
  // PeekMessageW returns at once when nothing is left, so the loop ends instead of waiting, and
  // the count lets a test require an exact number of deliveries.
  int dispatched = 0;
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    DispatchMessageW(&m);
    ++dispatched;
  }
  return dispatched;
}

// The high word tells which kinds of message are in the queue now; the low word tells only what
// arrived since the last check, so it would miss messages already reported.
bool PostedMessagesQueued() { return HIWORD(GetQueueStatus(QS_POSTMESSAGE)) != 0; }

}  // namespace

TEST(Win32Names, EnumerationGivesTheFileSystemsOwnShortNames) {
  TempDir tmp;
  // The two "A long file name" entries begin alike, as do the two "Another long folder" ones, so
  // plain shortening would make them collide. "x.tar.gz" is short but has two dots, which 8.3 does
  // not allow.
  const char* longNames[] = {"A long file name.txt", "A long file name too.txt", "Another long folder",
                             "x.tar.gz"};
  for (const char* name : longNames) tmp.File(name, "data");
  tmp.Dir("Another long folder2");
  tmp.File("SHORT.TXT", "s");

  kel::WIN32_FIND_DATAW fd;
  auto find = platform::FindFirst(tmp.wide(), u"*.*", fd);
  ASSERT_TRUE(find);
  std::set<std::u16string> aliases;
  int withAlias = 0;
  do {
    std::u16string name = fd.cFileName, alias = fd.cAlternateFileName;
    if (name == u"." || name == u"..") continue;
    // A name that already fits 8.3, such as SHORT.TXT, must come back with an empty alternate
    // name, and it stays out of the count checked at the end.
    if (!platform::NeedsAlias(name)) {
      EXPECT_EQ(alias, u"") << A(name);
      continue;
    }
    ++withAlias;
    // The same name the file system gives the path, a valid 8.3 name, unique in the folder.
    EXPECT_EQ(A(alias), A(FileSystemShortName(tmp.path() / A(name)))) << A(name);
    EXPECT_FALSE(platform::NeedsAlias(alias)) << A(alias);
    // Folding first makes aliases that differ only in case count as duplicates, since the file
    // system would treat them as one name.
    EXPECT_TRUE(aliases.insert(platform::FoldCase(alias)).second) << A(alias);
    // Looking up a single path must give the same alias as walking the folder.
    kel::WIN32_FIND_DATAW one;
    ASSERT_TRUE(platform::FindOne(W(tmp.path() / A(name)), one));
    EXPECT_EQ(A(one.cAlternateFileName), A(alias));
  } while (find->Next(fd));
  // Five are the four long files plus "Another long folder2"; SHORT.TXT and the dot entries were
  // skipped.
  EXPECT_EQ(withAlias, 5);
}

TEST(Win32Names, TheTreeRecordsTheFileSystemsShortNames) {
  TempDir tmp;
  tmp.File("src/Meeting minutes (final).txt", "minutes");
  tmp.Dir("src/Holiday pictures 2009");
  ROVERoderaZav engine(nullptr);
  engine.ClearAll();
  pDirEntry src = engine.CreateDirW(u"\\", u"src");
  // Inserting into a folder the tree already has must reuse its entry, so the pointer returned is
  // the one from CreateDirW.
  ASSERT_EQ(engine.InsertDirW(u"\\src", W(tmp.path() / "src"), u"*.*", true, false), src);
  int file = int(engine.FindFile("\\src", "Meeting minutes (final).txt"));
  ASSERT_NE(file, -1);
  EXPECT_EQ(engine.ShortFileName(file), A(FileSystemShortName(tmp.path() / "src" / "Meeting minutes (final).txt")));
  pDirEntry pictures = FindDirByPath(engine.Compilation(), u"\\src\\Holiday pictures 2009");
  ASSERT_NE(pictures, nullptr);
  EXPECT_STREQ(pictures->ShortName, A(FileSystemShortName(tmp.path() / "src" / "Holiday pictures 2009")).c_str());
}

TEST(Win32Channel, MessagesWaitInTheThreadsQueueForAnyMessageLoop) {
  std::vector<std::pair<uint32_t, intptr_t>> got;
  std::thread::id here = std::this_thread::get_id();
  platform::HWND window = platform::CreateMessageWindow([&](uint32_t msg, intptr_t wParam, intptr_t lParam) {
    EXPECT_EQ(std::this_thread::get_id(), here);
    // Each message carries i and 10 * i, so the sum is 11 * i: 11, 22, 33. One number then proves
    // that both parameters arrived and in which order.
    got.push_back({msg, wParam + lParam});
  });
  ASSERT_NE(window, nullptr);
  PlainMessageLoop();  // whatever the system posted at creation
  std::thread worker([&] {
    for (intptr_t i = 1; i <= 3; ++i) EXPECT_TRUE(platform::PostMessage(window, WM_USER + 7, i, 10 * i));
  });
  // Once the worker has ended, all three messages are queued, yet the callback must not have run:
  // delivery waits until this thread dispatches.
  worker.join();
  EXPECT_TRUE(PostedMessagesQueued());
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(PlainMessageLoop(), 3);
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, intptr_t>>{{WM_USER + 7, 11}, {WM_USER + 7, 22}, {WM_USER + 7, 33}}));
  EXPECT_FALSE(PostedMessagesQueued());

  // A destroyed window's queued messages go with it.
  EXPECT_TRUE(platform::PostMessage(window, WM_USER + 8, 0, 0));
  // The window goes while a message is still waiting. The queue must then be empty, a later post
  // to the old handle must fail, and the count of three shows the callback never saw either
  // message.
  platform::DestroyMessageWindow(window);
  EXPECT_FALSE(PostedMessagesQueued());
  EXPECT_FALSE(platform::PostMessage(window, WM_USER + 8, 0, 0));
  EXPECT_EQ(got.size(), 3u);
}

TEST(Win32Channel, AComponentWithAnOwnerReportsThroughItsWindow) {
  TComponent owner(nullptr);
  auto* engine = new ROVERoderaZav(&owner);
  // Empties the queue of anything creation left behind, so the single dispatch expected below can
  // only be the notification.
  PlainMessageLoop();
  std::thread::id here = std::this_thread::get_id(), called;
  TObject* sender = nullptr;
  engine->SetOnWriteDone([&](TObject* s, uint8_t, bool failed) {
    called = std::this_thread::get_id();
    sender = s;
    EXPECT_TRUE(failed);
  });
  TCDFiles& cd = engine->Compilation();
  cd.cbWriteDone = engine->OnWriteDone();
  std::thread t([&] { NotifyWriteDone(cd, nullptr, true); });
  t.join();
  EXPECT_TRUE(PostedMessagesQueued());
  // The worker has finished and the handler still has not run; it runs inside the loop on the next
  // line, on the thread that created the engine.
  EXPECT_EQ(sender, nullptr);
  EXPECT_EQ(PlainMessageLoop(), 1);
  EXPECT_EQ(called, here);
  EXPECT_EQ(sender, engine);
}

TEST(Win32Channel, AComponentWithoutOwnerQueuesNothing) {
  ROVERoderaZav engine(nullptr);
  PlainMessageLoop();
  std::thread::id called, workerId;
  // With no owner the callback runs directly on the thread that calls NotifyWriteDone. Both ids
  // are written there and read only after the join, so they need no lock.
  engine.Compilation().cbWriteDone = [&](TObject*, uint8_t, bool) { called = std::this_thread::get_id(); };
  std::thread t([&] {
    workerId = std::this_thread::get_id();
    NotifyWriteDone(engine.Compilation(), nullptr, false);
  });
  t.join();
  EXPECT_EQ(called, workerId);
  EXPECT_FALSE(PostedMessagesQueued());
}

TEST(Win32Files, SourcesShareReadingAndImagesShareWriting) {
  TempDir tmp;
  auto source = tmp.File("source.bin", "0123456789");
  auto reader = platform::OpenFile(W(source), platform::FileMode::ReadExisting);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(platform::OpenFile(W(source), platform::FileMode::ReadExisting));
  // This open lets others read and write, so the refusal can only come from the sharing mode the
  // reader was opened with.
  HANDLE writer = CreateFileW(source.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  char buf[16];
  // The buffer is larger than the file, so a read returns the ten bytes there are, not the sixteen
  // asked for.
  EXPECT_EQ(reader->Read(buf, sizeof buf), 10);
  EXPECT_EQ(reader->Size(), 10);

  std::u16string image = W(tmp.path() / "image.iso");
  auto out = platform::OpenFile(image, platform::FileMode::CreateAlways);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Write("abc", 3));
  EXPECT_FALSE(platform::OpenFile(image, platform::FileMode::ReadExisting));  // nobody reads a half-made image
  // A second writer is admitted while the first is still open; only readers are kept out until
  // Close.
  EXPECT_TRUE(platform::OpenFile(image, platform::FileMode::CreateAlways));
  EXPECT_TRUE(out->Close());
  EXPECT_TRUE(platform::OpenFile(image, platform::FileMode::ReadExisting));
  // Folders are not files to read.
  EXPECT_FALSE(platform::OpenFile(tmp.wide(), platform::FileMode::ReadExisting));
}

TEST(Win32Files, PathsTakeTheirLongForm) {
  wchar_t cwd[MAX_PATH];
  std::u16string here(reinterpret_cast<const char16_t*>(cwd), GetCurrentDirectoryW(MAX_PATH, cwd));
  const struct {
    std::u16string given, expected;
  } kCases[] = {
      {u"C:\\a\\b.txt", u"\\\\?\\C:\\a\\b.txt"},
      {u"C:/a/./b/../c", u"\\\\?\\C:\\a\\c"},
      {u"\\\\server\\share\\x", u"\\\\?\\UNC\\server\\share\\x"},
      {u"\\\\?\\C:\\kept as given\\..", u"\\\\?\\C:\\kept as given\\.."},
      {u"\\\\.\\E:", u"\\\\.\\E:"},
      {u"sub\\f", u"\\\\?\\" + here + (here.back() == u'\\' ? u"" : u"\\") + u"sub\\f"},
      {u"", u""},
  };
  for (const auto& c : kCases) EXPECT_EQ(A(platform::win32::LongPath(c.given)), A(c.expected)) << A(c.given);
}

// A folder deeper than MAX_PATH, made with the system's own long form.
std::u16string DeepFolder(const TempDir& tmp) {
  // Each level adds a backslash and 60 letters, so five add 305 characters and pass MAX_PATH
  // whatever the starting folder. Levels are made one by one because CreateDirectoryW creates only
  // the last component. The path is returned without the prefix, leaving the platform functions to
  // supply it.
  std::u16string path = tmp.wide();
  for (char c = 'a'; c <= 'e'; ++c) {
    path += u"\\" + std::u16string(60, char16_t(c));
    EXPECT_TRUE(CreateDirectoryW(platform::win32::Wide(u"\\\\?\\" + path), nullptr)) << GetLastError();
  }
  return path;
}

TEST(Win32Files, FoldersDeeperThanMaxPathAreListedAndRead) {
  TempDir tmp;
  std::u16string deep = DeepFolder(tmp);
  ASSERT_GT(deep.size(), size_t(MAX_PATH));
  std::u16string file = deep + u"\\deep file.txt";
  auto out = platform::OpenFile(file, platform::FileMode::CreateAlways);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Write("deep", 4));
  // Must come before the file is read below, since a file open for creation refuses readers.
  EXPECT_TRUE(out->Close());

  EXPECT_EQ(platform::GetFileAttributesW(deep) & DWORD(FILE_ATTRIBUTE_DIRECTORY), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  std::u16string folder = deep + u"\\made here";
  EXPECT_TRUE(platform::CreateDirectoryW(folder));
  // Asks the system directly, with the prefix written out, so the check does not rely on the layer
  // being tested.
  EXPECT_NE(::GetFileAttributesW(platform::win32::Wide(u"\\\\?\\" + folder)), INVALID_FILE_ATTRIBUTES);
  kel::WIN32_FIND_DATAW fd;
  ASSERT_TRUE(platform::FindOne(file, fd));
  EXPECT_EQ(fd.nFileSizeLow, 4u);
  // The long form given by the user names the same file.
  ASSERT_TRUE(platform::FindOne(u"\\\\?\\" + file, fd));
  EXPECT_EQ(A(fd.cFileName), "deep file.txt");
  auto in = platform::OpenFile(file, platform::FileMode::ReadExisting);
  ASSERT_TRUE(in);
  char buf[8];
  EXPECT_EQ(in->Read(buf, sizeof buf), 4);
  // Lets go of the file before the test deletes it further down.
  in.reset();

  // The compilation holds the whole tree, the deepest file included.
  ROVERoderaZav engine(nullptr);
  engine.ClearAll();
  ASSERT_NE(engine.InsertDirW(u"\\", tmp.wide(), u"*.*", true, false), nullptr);
  // Drops the temporary folder and the separator after it, then puts one backslash back, giving
  // the path as seen from the root of the tree.
  std::u16string inside = u"\\" + deep.substr(tmp.wide().size() + 1);
  EXPECT_NE(engine.FindFile(A(inside), "deep file.txt"), -1);
  EXPECT_TRUE(platform::DeleteFileW(file));
  EXPECT_EQ(platform::GetFileAttributesW(file), INVALID_FILE_ATTRIBUTES);
}

TEST(Win32Text, TheSystemCodePageConvertsAndMarksWhatItCannotHold) {
  if (GetACP() != 1252) GTEST_SKIP() << "written for code page 1252, the one Wine gives an English locale";
  // The literal is split before the 5 because a hex escape takes every hex digit that follows, and
  // would swallow it.
  EXPECT_EQ(platform::WideToAnsi(u"caf\u00e9 \u20ac5"), "caf\xe9 \x80" "5");
  EXPECT_EQ(platform::AnsiToWide("caf\xe9 \x80" "5"), u"caf\u00e9 \u20ac5");
  EXPECT_EQ(platform::WideToAnsi(u"\u4e2d"), "?");
  char field[4];
  // Four bytes hold three characters and the terminating null; the fourth letter is cut, and the
  // returned length leaves out the null.
  EXPECT_EQ(platform::WideToAnsiBounded(u"\u00e9\u00e9\u00e9\u00e9", field, sizeof field), 3u);
  EXPECT_STREQ(field, "\xe9\xe9\xe9");
  // A name may hold surrogates without partners, which no code page holds: a message shows them
  // as escapes, and the text around them as the code page does.
  EXPECT_EQ(platform::WideToMessage(u"C:\\caf\u00e9\\n5\xD800.txt"), "C:\\caf\xe9\\n5\\uD800.txt");
  // A low surrogate followed by a high one is no pair, so each is escaped by itself.
  EXPECT_EQ(platform::WideToMessage(u"\xDC00\xD800"), "\\uDC00\\uD800");
}

TEST(Win32Text, ComparisonsFollowTheSystem) {
  // The user's collation puts letters in alphabetical order whatever their case, unlike code points.
  EXPECT_LT(platform::CompareLocale(u"apple", u"Banana"), 0);
  EXPECT_GT(platform::CompareLocale(u"Banana", u"apple"), 0);
  EXPECT_EQ(platform::CompareLocale(u"same", u"same"), 0);
  EXPECT_EQ(platform::CompareNoCase(u"\u00c9t\u00e9", u"\u00e9T\u00c9"), 0);
  EXPECT_EQ(platform::FoldCase(u"\u00e9t\u00e9"), platform::FoldCase(u"\u00c9T\u00c9"));
  EXPECT_NE(platform::CompareNoCase(u"abc", u"abd"), 0);
}

TEST(Win32Sync, TheNamedMutexIsASystemObjectGoneWithItsHolder) {
  // The process id keeps test runs going on at the same time from finding each other's mutex.
  std::u16string name = W("KelvaneDataBurner-test-" + std::to_string(GetCurrentProcessId()));
  // OpenMutexW never creates the object, so a null result means that nobody holds a handle to that
  // name.
  auto open = [&] { return OpenMutexW(SYNCHRONIZE, FALSE, reinterpret_cast<const wchar_t*>(name.c_str())); };
  {
    platform::NamedMutex held(A(name));
    ASSERT_FALSE(held.AlreadyExisted());
    // Every process that opens the name finds the object.
    HANDLE other = open();
    ASSERT_NE(other, nullptr);
    // The object lives until its last handle is closed, so keeping this one would make the final
    // check find it still there.
    CloseHandle(other);
  }
  EXPECT_EQ(open(), nullptr);
}
