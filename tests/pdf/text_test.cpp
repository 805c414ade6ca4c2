/*
 * Checks text extraction from the inside out: the tidying of one page, then extract_pdf_text with
 * its range checks and error texts, then the worker process and the JSON commands.
 * extract_pdf_text receives the extractor as a callable, so lambdas can stand in for the worker,
 * while run_pdf_extract_text starts from a path. FakeWorker replaces the worker program through
 * the environment variable KELO_PDF_WORKER, which the whole process shares, so it has to outlive
 * the extraction it is meant for. Builds with the address sanitizer swap some of the worker tests
 * for others.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "pdf_ops/pdf_ops.h"
#include "pdf_ops/pdf_text.h"
#include "pdf_test_util.h"
#include "tests/core/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#define KELO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The nested #if is needed: a compiler without __has_feature could not parse the call if it stood
// in the same condition as the defined() test.
#define KELO_TEST_ASAN 1
#endif
#endif

namespace kelo::pdf {
namespace {

using testing::fixture;

TEST(TidyPageText, Cases) {
    // The rules behind the rows: white space at the end of each line goes, as do blank lines at
    // both ends, and a run of blank lines shrinks to one. Indentation is lost only at the start of
    // the whole text, so "   two" keeps its spaces while "  one" does not. A carriage return
    // counts as part of a line break only before a newline.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"\n\n\n", ""},
        {"  one  \r\n\r\n\r\n   two  \n\n", "one\n\n   two"},  // the worked example
        {"a\n\n\n\nb", "a\n\nb"},
        {"a\r\nb\r\n", "a\nb"},
        {"  indented\n    more\n", "indented\n    more"},
        {"tail\xe3\x80\x80\xc2\xa0\n", "tail"},  // U+3000 and U+00A0 are white space
        {"x\xe2\x80\x8b\n", "x\xe2\x80\x8b"},     // U+200B is not
        {" \t \n  \n\t", ""},
        {"a\rb", "a\rb"},
        {"last line without break", "last line without break"},
    };
    // PrintToString escapes the control characters, so a failing row can be told from its
    // neighbours.
    for (const auto& [in, out] : cases) EXPECT_EQ(tidy_pdf_page_text(in), out) << ::testing::PrintToString(in);
}

// Wraps a plain list in a successful Result, which gives the fake extractors the return type that
// extract_pdf_text works with.
Result<std::vector<std::string>> pages(std::vector<std::string> p) { return p; }

TEST(ExtractPdfText, WithAFakeExtractor) {
    int calls = 0;
    auto three = [&](std::string_view) {
        ++calls;
        return pages({"one\n", "  two  \n\n\n\nlines\n", "three"});
    };
    // The range 2-10 is cut to the 3 pages there are: two texts come back, last_page is 3, and
    // total_pages still counts the whole document. The first text also shows that the pages are
    // tidied on the way out.
    auto r = extract_pdf_text("bytes", 2, 10, three);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->page_texts, (std::vector<std::string>{"two\n\nlines", "three"}));
    EXPECT_EQ(r->total_pages, 3u);
    EXPECT_EQ(r->last_page, 3u);

    struct Case {
        std::uint32_t start, end;
        std::string error;
    };
    // The first two ranges are wrong in themselves. 4-10 is well formed and can be refused only
    // once the extractor has told the number of pages, hence the one call expected for it.
    const Case cases[] = {
        {0, 0, "invalid page range 0-0: pages are 1-based and the range must not be descending"},
        {4, 3, "invalid page range 4-3: pages are 1-based and the range must not be descending"},
        {4, 10, "page range 4-10 is past the end: the PDF has 3 pages"},
    };
    for (const auto& c : cases) {
        calls = 0;
        auto e = extract_pdf_text("bytes", c.start, c.end, three);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error(), c.error);
        EXPECT_EQ(calls, c.start > c.end || c.start == 0 ? 0 : 1) << "the range is checked before extraction";
    }
}

TEST(ExtractPdfText, ExtractorFailures) {
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void.
    auto throws = [](std::string_view) -> Result<std::vector<std::string>> { throw std::runtime_error("boom"); };
    auto fails = [](std::string_view) -> Result<std::vector<std::string>> { return err("PDF error: bad xref"); };
    auto none = [](std::string_view) { return pages({}); };
    auto crashed = [](std::string_view) -> Result<std::vector<std::string>> { throw WorkerCrashed("gone"); };

    // An exception of either type becomes the crash sentence, while an error that is returned
    // keeps its own text behind a prefix.
    EXPECT_EQ(extract_pdf_text("x", 1, 1, throws).error(), kTextCrashed);
    EXPECT_EQ(extract_pdf_text("x", 1, 1, crashed).error(), kTextCrashed);
    EXPECT_EQ(extract_pdf_text("x", 1, 1, fails).error(), "cannot extract text: PDF error: bad xref");
    // An empty document has its own message, in place of page 1 being called past the end.
    EXPECT_EQ(extract_pdf_text("x", 1, 1, none).error(), "PDF has no pages");
}

TEST(RunPdfExtractText, MissingFileIsReportedBeforeTheRange) {
    const std::string path = fixture("does_not_exist.pdf");
    // The range 0-0 is invalid too, so the answer shows which of the two problems is looked at
    // first.
    auto r = run_pdf_extract_text(path, 0, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot read " + path + ": No such file or directory");
    auto d = run_pdf_extract_text(std::string(KELO_FIXTURES_DIR), 1, 1);
    EXPECT_EQ(d.error(), "cannot read " + std::string(KELO_FIXTURES_DIR) + ": Is a directory");
}

// Through the real worker process.
TEST(RunPdfExtractText, RealDocuments) {
    // 2-99 is cut to 2-5, which makes 4 texts; index 0 is therefore page 2, not page 1.
    auto r = run_pdf_extract_text(fixture("five_pages.pdf"), 2, 99);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->total_pages, 5u);
    EXPECT_EQ(r->last_page, 5u);
    ASSERT_EQ(r->page_texts.size(), 4u);
    EXPECT_EQ(r->page_texts[0].rfind("Page 2 of five\nQuote \" and backslash \\ on page 2\n", 0), 0u)
        << r->page_texts[0];

    auto owner = run_pdf_extract_text(fixture("owner_only.pdf"), 1, 1);
    ASSERT_TRUE(owner.ok()) << owner.error();
    EXPECT_EQ(owner->page_texts[0].rfind("Page 1 of five", 0), 0u);

    auto tidy = run_pdf_extract_text(fixture("tidy_sample.pdf"), 1, 3);
    ASSERT_TRUE(tidy.ok()) << tidy.error();
    // A page without text keeps its place as an empty string, so a text's index plus the first
    // page asked for is still its page number.
    EXPECT_EQ(tidy->page_texts, (std::vector<std::string>{"First line\nSecond line\n\nAfter the gap", "", ""}));

    auto past = run_pdf_extract_text(fixture("five_pages.pdf"), 6, 9);
    EXPECT_EQ(past.error(), "page range 6-9 is past the end: the PDF has 5 pages");
}

// A document long enough to be read by several threads: every page once, in order.
TEST(RunPdfExtractText, LongDocumentKeepsItsPageOrder) {
    auto r = run_pdf_extract_text(fixture("hundred_pages.pdf"), 1, 100);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->page_texts.size(), 100u);
    for (std::size_t i = 0; i < r->page_texts.size(); ++i)
        EXPECT_EQ(r->page_texts[i], "Page " + std::to_string(i + 1)) << "page " << i + 1;
}

TEST(RunPdfExtractText, DocumentsTheExtractorRefuses) {
    EXPECT_EQ(run_pdf_extract_text(fixture("not_a_pdf.pdf"), 1, 1).error(),
              "cannot extract text: PDF error: couldn't parse input");
    auto locked = run_pdf_extract_text(fixture("user_password.pdf"), 1, 1);
    ASSERT_FALSE(locked.ok());
    // Only the prefix is held to; the reason after it may be worded in other ways.
    EXPECT_EQ(locked.error().rfind("cannot extract text: PDF error: ", 0), 0u) << locked.error();
}

// A stand-in worker: a shell script.
class FakeWorker {
public:
    // Writes the script, makes it executable (the new file is written without that in mind) and
    // points KELO_PDF_WORKER at it. The previous value is copied first, since setenv may
    // invalidate the pointer that getenv returned.
    explicit FakeWorker(const std::string& body) : file_("#!/bin/sh\n" + body + "\n", ".sh") {
        ::chmod(file_.path().c_str(), 0700);
        const char* old = std::getenv("KELO_PDF_WORKER");
        if (old != nullptr) old_ = old, had_ = true;
        ::setenv("KELO_PDF_WORKER", file_.path().c_str(), 1);
    }
    // Puts the environment back before file_ is destroyed, as members go after the destructor's
    // body: the variable never names a script that has been deleted.
    ~FakeWorker() {
        if (had_)
            ::setenv("KELO_PDF_WORKER", old_.c_str(), 1);
        else
            ::unsetenv("KELO_PDF_WORKER");
    }

private:
    testing::TempFile file_;
    std::string old_;
    // Tells a variable that was not set from one set to an empty text; the first has to be unset
    // again, not restored as empty.
    bool had_ = false;
};

TEST(TextWorker, AbnormalEndsGiveTheCrashSentence) {
    const std::string doc = testing::slurp(fixture("five_pages.pdf"));
    // The third script reads all its input and exits with 0, so only its incomplete output gives
    // it away; the others are told by the way they end.
    const char* bodies[] = {
        "kill -SEGV $$",           // a memory fault
        "exit 3",                  // an unclean exit
        "cat >/dev/null; printf P", // a cut-off answer
#ifndef KELO_TEST_ASAN
        "exit 86",                 // the code of a sanitizer's finding, in a build without them
#endif
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        FakeWorker worker(body);
        auto r = extract_pdf_text(doc, 1, 1, [](std::string_view b) { return extract_pages_in_worker(b); });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), kTextCrashed);
    }
}

TEST(TextWorker, AWorkerPastItsTimeIsKilled) {
    // With exec, sleep takes the shell's place, so killing the worker ends the sleep itself and
    // leaves no child of the shell behind.
    FakeWorker worker("exec sleep 600");
    WorkerLimits limits;
    // 200 ms against a sleep of 600 s: the worker cannot end by itself before its time is up.
    limits.time = std::chrono::milliseconds(200);
    auto r = extract_pdf_text("%PDF-1.4", 1, 1, [&](std::string_view b) { return extract_pages_in_worker(b, limits); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kTextCrashed);
}

TEST(TextWorker, AWorkerOutOfMemoryEndsAbnormally) {
#ifdef KELO_TEST_ASAN
    // The address sanitizer reserves a huge range of addresses for its own bookkeeping, so such a
    // limit would stop a healthy worker as well.
    GTEST_SKIP() << "no address-space limit under the address sanitizer";
#else
    const std::string doc = testing::slurp(fixture("hundred_pages.pdf"));
    WorkerLimits limits;
    // 8 << 20 is 8388608 bytes, or 8 MiB; the zero below keeps the size of the document from
    // adding to it.
    limits.memory_base = 8 << 20;  // far below what the extractor needs
    limits.memory_per_byte = 0;
    auto r = extract_pdf_text(doc, 1, 1, [&](std::string_view b) { return extract_pages_in_worker(b, limits); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kTextCrashed);
#endif
}

#ifdef KELO_TEST_ASAN
// Stands in for a worker that a sanitizer stops: reads past an allocation.
// Run only as the worker of the test below.
TEST(TextWorkerStandIn, DISABLED_ReadsPastAnAllocation) {
    const volatile std::size_t size = 4;
    // Valid indexes are 0 to 3, so bytes[size] is the first byte past the end. The volatile size
    // keeps the compiler from working this out beforehand and dropping the read.
    std::unique_ptr<char[]> bytes(new char[size]());
    std::printf("%d\n", bytes[size]);
}
#endif

// In a build with the sanitizers a finding in the worker is no crash
// sentence: it ends the run, with the worker's report in its output.
TEST(TextWorker, ASanitizerFindingInTheWorkerEndsTheRun) {
#ifndef KELO_TEST_ASAN
    GTEST_SKIP() << "built without the sanitizers";
#else
    char self[PATH_MAX];
    // readlink writes no terminating NUL, so the path's length has to come from n.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    FakeWorker worker("exec '" + std::string(self, static_cast<std::size_t>(n)) +
                      "' --gtest_also_run_disabled_tests --gtest_filter=TextWorkerStandIn.DISABLED_ReadsPastAnAllocation "
                      ">/dev/null");
    // This style starts the program afresh for the death test instead of going on in a bare fork,
    // which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)extract_pages_in_worker("%PDF-1.4"),
                 "AddressSanitizer: heap-buffer-overflow.*a sanitizer found a fault in this child");
#endif
}

TEST(TextWorker, AMissingWorkerIsAnExtractionError) {
    // Used only to have the variable restored afterwards; its script never runs, because the next
    // line points elsewhere.
    FakeWorker worker("");
    ::setenv("KELO_PDF_WORKER", "/nonexistent/kelo-pdf-worker", 1);
    auto r = extract_pdf_text("%PDF-1.4", 1, 1, [](std::string_view b) { return extract_pages_in_worker(b); });
    ASSERT_FALSE(r.ok());
    // A worker that never started is not a crash: the error names the program and the system's
    // reason.
    EXPECT_EQ(r.error(),
              "cannot extract text: the PDF text worker could not run: cannot start /nonexistent/kelo-pdf-worker: No "
              "such file or directory");
}

TEST(PdfCommands, AnswersAsJsonArrays) {
    auto count = pdf_page_count(fixture("five_pages.pdf"));
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(count->dump(), "5");

    auto text = pdf_extract_text(fixture("tidy_sample.pdf"), 1, 2);
    ASSERT_TRUE(text.ok()) << text.error();
    // The array holds the page texts, the total number of pages and the last page returned: pages
    // 1-2 of 3 end in 3,2.
    EXPECT_EQ(text->dump(), R"([["First line\nSecond line\n\nAfter the gap",""],3,2])");

    auto pages = pdf_extract_pages(fixture("five_pages.pdf"), 2, 99);
    ASSERT_TRUE(pages.ok()) << pages.error();
    ASSERT_TRUE(pages->is_array());
    ASSERT_EQ(pages->size(), 3u);
    EXPECT_TRUE((*pages)[0].is_string());
    // Both numbers are 5: the total, and the last page after 99 was cut down to it.
    EXPECT_EQ((*pages)[1], 5);
    EXPECT_EQ((*pages)[2], 5);

    EXPECT_EQ(pdf_extract_pages(fixture("five_pages.pdf"), 6, 9).error(),
              "page range 6-9 is past the end: the PDF has 5 pages");
    EXPECT_EQ(pdf_extract_text(fixture("five_pages.pdf"), 6, 9).error(),
              "page range 6-9 is past the end: the PDF has 5 pages");
    EXPECT_EQ(pdf_page_count(fixture("user_password.pdf")).error(),
              "PDF is password-protected: " + fixture("user_password.pdf") + ". Ask the user for an unprotected copy.");
}

// The program's own command line, through the dispatcher, in a home of its own.
TEST(PdfCommands, KeloInvokePageCount) {
    const kelo::testing::TempDir home;
    // Standard error is merged into the output, so a stray message would also break the comparison
    // with "5".
    std::string cmd = home.home_env() + " '" KELO_INVOKE_PATH "' pdf_page_count '{\"path\":\"" +
                      fixture("five_pages.pdf") + "\"}' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns the wait status, which is 0 only for a normal exit with code 0.
    EXPECT_EQ(pclose(p), 0);
    // Drops the newlines at the end: "5\n" has its last other character at index 0, so one
    // character is kept. Without such a character, npos + 1 wraps to 0 and the result is empty.
    EXPECT_EQ(out.substr(0, out.find_last_not_of("\n") + 1), "5");
}

}  // namespace
}  // namespace kelo::pdf
