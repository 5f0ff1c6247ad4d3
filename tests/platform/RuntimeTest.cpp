// Run-time basics: formatting, exceptions, UTF-8, paths, date-time, streams,
// string lists and events.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "Classes.h"
#include "SyncObjs.h"
#include "SysUtils.h"
#include "TestSupport.h"

using namespace quillon;
using FileTest = qtest::TempDirTest;

TEST(Format, PrintfStyleWithStrings) {
  // The product is about 2.01, so two decimals print it as 2.01; %s takes a std::string directly.
  EXPECT_EQ(Format("%s=%d %.2f", std::string("x"), 5, 1.005 * 2), "x=5 2.01");
  EXPECT_EQ(Format("[%.8x]", 0x1234u), "[00001234]");
  // A lone argument is still a format here, so %% shrinks to one percent sign, unlike an
  // Exception's single-argument message.
  EXPECT_EQ(Format("100%%"), "100%");
  std::string big(2000, 'a');
  // The result is 2002 characters long and must come back uncut.
  EXPECT_EQ(Format("<%s>", big), "<" + big + ">");
}

TEST(Exception, PlainAndFormattedMessages) {
  try {
    throw EConvertError("Cannot %s while working.", "Stop");
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(), "Cannot Stop while working.");
  }
  // One argument is the message itself, never a format.
  Exception plain("50% done");
  EXPECT_EQ(plain.Message(), "50% done");
  EXPECT_STREQ(plain.what(), "50% done");
}

TEST(Unicode, StrictAndLenientConversions) {
  const std::string text = "Gr\xC3\xBC\xC3\x9F \xE4\xB8\xAD \xF0\x9F\x8E\xAC";  // Grüß 中 🎬
  std::u16string w;
  ASSERT_TRUE(UTF8ToUTF16(text, w));
  // G, r, ü, ß, 中 and the two spaces take one unit each, which makes 7; the pair adds 2.
  EXPECT_EQ(w.size(), 9u);  // the clapper board is a surrogate pair
  std::string back;
  ASSERT_TRUE(UTF16ToUTF8(w, back));
  EXPECT_EQ(back, text);

  // In turn: a sequence cut short, an overlong slash, an encoded surrogate (U+D800), a value past
  // U+10FFFF, and a byte that UTF-8 never uses.
  for (const char *bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF"}) {
    EXPECT_FALSE(IsValidUTF8(bad)) << bad;
    EXPECT_FALSE(UTF8ToUTF16(bad, w));
  }
  // A high surrogate with no low one after it has no UTF-8 form, so the conversion fails.
  EXPECT_FALSE(UTF16ToUTF8(std::u16string(1, char16_t(0xD800)), back));
  // The bad byte becomes U+FFFD. The literals are split because "\xFFb" would be read as one hex
  // escape.
  EXPECT_EQ(UTF8Sanitize("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Latin1ToUTF8("\xE9"), "\xC3\xA9");
}

TEST(Paths, SplitAndJoin) {
  EXPECT_EQ(ExtractFilePath("/a/b/c.mp4"), "/a/b/");
  EXPECT_EQ(ExtractFileName("/a/b/c.mp4"), "c.mp4");
  // A dot in a folder's name starts no extension; only the last path component counts.
  EXPECT_EQ(ExtractFileExt("/a.d/b"), "");
  EXPECT_EQ(ExtractFileExt("/a/b.tar.gz"), ".gz");
  EXPECT_EQ(ChangeFileExt("/a/b.mp4", ".gif"), "/a/b.gif");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
  EXPECT_EQ(ExpandFileName("/a/./b/../c"), "/a/c");
  EXPECT_EQ(ExpandFileName("x"), IncludeTrailingPathDelimiter(GetCurrentDir()) + "x");
}

TEST_F(FileTest, DeleteFileRemovesRegularFilesOnly) {
  const std::string f = tmp_.File("f.bin");
  { TFileStream s(f, fmCreate); }
  EXPECT_TRUE(FileExists(f));
  EXPECT_FALSE(DeleteFile(tmp_.Path().string()));
  EXPECT_TRUE(DirectoryExists(tmp_.Path().string()));
  EXPECT_TRUE(DeleteFile(f));
  EXPECT_FALSE(FileExists(f));
}

TEST(DateTime, EncodeDecodeAndFormat) {
  // Dates count days from 1899-12-30, and 1970-01-01 is day 25569.
  EXPECT_EQ(EncodeDate(1970, 1, 1), 25569.0);
  // The day is the whole part and the time the fraction, so adding them joins the two.
  const TDateTime t = EncodeDate(2024, 2, 29) + EncodeTime(7, 5, 9, 42);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", t), "2024-02-29 07:05:09");
  EXPECT_EQ(FormatDateTime("hh:nn:ss.zzz ", t), "07:05:09.042 ");
  // The same letter has two meanings: m after the day is the month, mm after the hour is the
  // minutes. Quoted text is copied as it stands.
  EXPECT_EQ(FormatDateTime("d/m/yy h:mm 'at' ddd", t), "29/2/24 7:05 at Thu");
  int y, m, d;
  DecodeDate(EncodeDate(1899, 12, 30), y, m, d);
  EXPECT_EQ(y * 10000 + m * 100 + d, 18991230);
}

// --- streams ---------------------------------------------------------------

TEST(MemoryStream, WriteSeekReadAndGrow) {
  TMemoryStream ms;
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ms.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(ms.Size(), 100000);
  EXPECT_EQ(ms.Position(), 100000);
  ms.SetPosition(99990);
  char tail[20];
  EXPECT_EQ(ms.Read(tail, 20), 10);  // short read at the end
  EXPECT_EQ(std::memcmp(tail, data.data() + 99990, 10), 0);
  // Read reports a short count, while ReadBuffer throws unless it gets every byte asked for.
  EXPECT_THROW(ms.ReadBuffer(tail, 1), EReadError);

  // Writing beyond the end leaves a zero-filled gap.
  ms.Seek(10, soEnd);
  ms.WriteBuffer("x", 1);
  // 100000 bytes, a gap of 10 and the one byte written.
  EXPECT_EQ(ms.Size(), 100011);
  ms.SetPosition(100000);
  char gap[11];
  ms.ReadBuffer(gap, 11);
  EXPECT_EQ(std::string(gap, 11), std::string(10, '\0') + "x");
  EXPECT_EQ(ms.Seek(-1, soBeginning), -1);
}

TEST_F(FileTest, FileStreamModesAndCopy) {
  const std::string f = tmp_.File("s.bin");
  {
    TFileStream out(f, fmCreate);
    TMemoryStream src;
    src.WriteBuffer("hello world", 11);
    // The write left src at its end, so copying from its current position would bring nothing.
    EXPECT_EQ(out.CopyFrom(&src, 0), 11);  // 0: all of the source from its start
    EXPECT_EQ(out.Size(), 11);
  }
  {
    TFileStream in(f, fmOpenRead);
    in.Seek(6, soBeginning);
    TMemoryStream dst;
    // A count other than 0 copies from where the source stands, here offset 6, the start of
    // "world".
    EXPECT_EQ(dst.CopyFrom(&in, 5), 5);
    EXPECT_EQ(std::string(static_cast<char *>(dst.Memory()), 5), "world");
    EXPECT_EQ(in.Write("x", 1), 0);  // opened for reading only
  }
  {
    TFileStream rw(f, fmOpenReadWrite | fmShareDenyWrite);
    rw.Seek(0, soEnd);
    rw.WriteBuffer("!", 1);
    // The file holds the 12 bytes "hello world!" by now; the cut to 5 leaves "hello".
    rw.SetSize(5);
  }
  EXPECT_EQ(qtest::ReadFile(f), "hello");
  try {
    TFileStream missing(tmp_.File("none/x"), fmOpenRead);
    FAIL();
  } catch (const EFOpenError &e) {
    // rfind from position 0 tests for a prefix, which leaves the system's reason after it open.
    EXPECT_EQ(e.Message().rfind("Cannot open file \"" + tmp_.File("none/x") + "\". ", 0), 0u) << e.Message();
  }
  EXPECT_THROW(TFileStream(tmp_.File("none/x"), fmCreate), EFCreateError);
  EXPECT_THROW(TFileStream(tmp_.Path().string(), fmOpenRead), EFOpenError);
}

// --- string list -------------------------------------------------------------

TEST(StringList, TextValuesAndSorting) {
  TStringList l;
  // CR LF, LF and a lone CR each end a line. The doubled LF gives the empty third line, and the
  // final CR starts no fifth.
  l.SetText("a=1\r\nb=2\n\nc\r");
  ASSERT_EQ(l.Count(), 4);
  EXPECT_EQ(l[2], "");
  EXPECT_EQ(l.Values("B"), "2");
  l.SetValues("a", "9");
  EXPECT_EQ(l[0], "a=9");
  EXPECT_EQ(l.Text(), "a=9\nb=2\n\nc\n");
  EXPECT_THROW(l.Strings(4), EListError);

  TStringList s;
  s.SetSorted(true);
  for (const char *x : {"pear", "Apple", "fig", "apple"}) s.Add(x);
  ASSERT_EQ(s.Count(), 3);  // duplicates ignored, case-insensitive
  EXPECT_EQ(s[0], "Apple");
  EXPECT_EQ(s.IndexOf("FIG"), 1);
  // A sorted list chooses the positions itself, so inserting at a given index is refused.
  EXPECT_THROW(s.Insert(0, "x"), EListError);
  TStringList copy;
  copy.Assign(&s);
  EXPECT_EQ(copy.Text(), s.Text());
}

// --- events and critical sections -------------------------------------------

TEST(Event, ManualAndAutoReset) {
  TEvent manual(true, false);
  EXPECT_EQ(manual.WaitFor(0), wrTimeout);
  manual.SetEvent();
  EXPECT_EQ(manual.WaitFor(0), wrSignaled);
  EXPECT_EQ(manual.WaitFor(0), wrSignaled);  // stays set
  manual.ResetEvent();
  EXPECT_EQ(manual.WaitFor(20), wrTimeout);

  TEvent autoev(false, true);
  EXPECT_EQ(autoev.WaitFor(0), wrSignaled);
  EXPECT_EQ(autoev.WaitFor(0), wrTimeout);  // reset by the wait
}

TEST(Event, AutoResetReleasesOneWaiterPerSignal) {
  TEvent ev(false, false);
  std::atomic<int> woke{0};
  std::thread a([&] { if (ev.WaitFor(INFINITE) == wrSignaled) ++woke; });
  std::thread b([&] { if (ev.WaitFor(INFINITE) == wrSignaled) ++woke; });
  // This works even if neither thread waits yet: the event stays set until one wait takes it.
  ev.SetEvent();
  while (woke.load() < 1) Sleep(1);
  // Gives the second thread time to wake wrongly; a correct event keeps it blocked however long
  // this lasts.
  Sleep(30);
  EXPECT_EQ(woke.load(), 1);
  // Set only after the first signal was taken: two signals on an event still set would count as
  // one, and a join would hang.
  ev.SetEvent();
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 2);
}

TEST(CriticalSection, IsReentrantAndExcludesOthers) {
  TCriticalSection cs;
  cs.Enter();
  cs.Enter();  // the owner may enter again
  // Starts as true, so the false expected below can only come from TryEnter.
  std::atomic<bool> got{true};
  // Tried from another thread, because the owner itself would get in.
  std::thread t([&] { got = cs.TryEnter(); });
  t.join();
  EXPECT_FALSE(got.load());
  cs.Leave();
  // Each Enter needs its own Leave; after just one, the section would still be held and t2 would
  // fail to enter.
  cs.Leave();
  std::thread t2([&] {
    got = cs.TryEnter();
    if (got) cs.Leave();
  });
  t2.join();
  EXPECT_TRUE(got.load());
}
