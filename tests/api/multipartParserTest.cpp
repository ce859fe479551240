/*
 * Feeds hand-built multipart bodies to MPFD::Parser and checks the resulting fields, the temp
 * files on disk and the exact error texts. Part writes bodies with the boundary that kType
 * announces, MakeParser prepares a parser that stores files in the fixture's own folder, and Feed
 * cuts a body into slices so that delimiters can fall across calls. Storage mode, folder and
 * content type are set before the first data. The parsers are released before TearDown removes the
 * folder, which lets tests look at what a release leaves behind.
 */
#include "api/multipartParser.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const std::string kType = "multipart/form-data; boundary=XyZ";

// The "\r\n" after the body belongs to the next delimiter, not to the data. An extraHeader must
// bring its own "\r\n"; the one that follows it is the blank line ending the headers. Callers add
// the closing "--XyZ--" themselves.
std::string Part(const std::string& disposition, const std::string& body,
                 const std::string& extraHeader = "") {
    return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n" + extraHeader +
           "\r\n" + body + "\r\n";
}

// A missing file reads as an empty string, so tests for absence use fs::exists instead.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class MultipartParser : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/mpfd_test_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Mode 1 puts file parts into dir; the memory test uses mode 2. The parser is returned by
    // pointer so that a test can choose when it is released.
    std::unique_ptr<MPFD::Parser> MakeParser() {
        auto p = std::make_unique<MPFD::Parser>();
        p->SetStorageMode(1);
        p->SetTempDirectory(dir);
        p->SetContentType(kType);
        return p;
    }

    // The last slice may be shorter: 10 bytes with chunk 4 go in as 4, 4 and 2. A chunk of 0 would
    // loop forever on a non-empty body.
    static void Feed(MPFD::Parser& p, const std::string& body, size_t chunk) {
        for (size_t i = 0; i < body.size(); i += chunk)
            p.AcceptSomeData(body.data() + i, static_cast<long>(std::min(chunk, body.size() - i)));
    }

    std::string dir;
};

// The expected errors show that the type is matched by case and that the semicolon must follow it
// directly.
TEST_F(MultipartParser, ContentTypeTable) {
    struct Case {
        std::string value;
        std::string error;  // empty: accepted
    } cases[] = {
        {"multipart/form-data; boundary=abc", ""},
        {"multipart/form-data; boundary=\"a b\"; charset=x", ""},
        {"Multipart/form-data; boundary=abc",
         "Content type is not \"multipart/form-data\"\nIt is \"Multipart/form-data; boundary=abc\""},
        {"multipart/form-data ; boundary=abc",
         "Content type is not \"multipart/form-data\"\nIt is \"multipart/form-data ; boundary=abc\""},
        {"multipart/form-data; charset=x", "Cannot find boundary in Content-type: \"multipart/form-data; charset=x\""},
    };
    for (const auto& c : cases) {
        MPFD::Parser p;
        try {
            p.SetContentType(c.value);
            // Reached only when nothing was thrown, so a row that expects an error fails here.
            EXPECT_EQ(c.error, "") << c.value;
        } catch (const MPFD::Exception& e) {
            EXPECT_EQ(e.GetMessage(), c.error) << c.value;
        }
    }
}

// All that follows "boundary=" is the boundary, quotes and later parameters included, so the
// body's delimiter is the odd-looking --"q"; x=1.
TEST_F(MultipartParser, BoundaryKeepsQuotesAndParameters) {
    MPFD::Parser p;
    p.SetContentType("multipart/form-data; boundary=\"q\"; x=1");
    std::string body = "--\"q\"; x=1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--\"q\"; x=1--\r\n";
    p.AcceptSomeData(body.data(), static_cast<long>(body.size()));
    ASSERT_NE(p.FindField("a"), nullptr);
    EXPECT_EQ(p.FindField("a")->GetTextContent(), "v");
}

TEST_F(MultipartParser, SameFieldsWhateverTheChunking) {
    std::string fileData;
    // 7 and 256 share no factor, so the bytes run through all 256 values, including zero, CR and
    // LF.
    for (int i = 0; i < 3000; ++i) fileData.push_back(static_cast<char>(i * 7 % 256));
    fileData += "\r\n--XY";  // a near-boundary inside the data
    const std::string body = "preamble\r\n" + Part("name=\"title\"", "hello\r\nworld") +
                             Part("name=\"pic\"; filename=\"x.JPG\"", fileData, "Content-Type: image/jpeg\r\n") +
                             Part("name=\"empty\"", "") + "--XyZ--\r\n";
    // A delimiter with its leading CRLF is 7 bytes, so slices of 1, 2 and 5 can never hold it
    // whole and the parser has to recognise it across calls.
    for (size_t chunk : {body.size(), size_t{1}, size_t{2}, size_t{5}, size_t{64}}) {
        SCOPED_TRACE(chunk);
        fs::remove_all(dir);
        fs::create_directory(dir);
        auto p = MakeParser();
        Feed(*p, body, chunk);
        auto fields = p->GetFields();
        ASSERT_EQ(fields.size(), 3u);
        EXPECT_EQ(p->FindField("title")->GetTextContent(), "hello\r\nworld");
        EXPECT_EQ(p->FindField("empty")->GetTextContent(), "");
        MPFD::Field* pic = p->FindField("pic");
        ASSERT_NE(pic, nullptr);
        EXPECT_EQ(pic->GetType(), 2);
        EXPECT_EQ(pic->GetFileName(), "x.JPG");
        EXPECT_EQ(pic->GetFileMimeType(), "image/jpeg");
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(pic->GetFileTempName().rfind(dir + "/MPFD_Temp_", 0), 0u);
        EXPECT_EQ(ReadAll(pic->GetFileTempName()), fileData);
    }
}

// Fields named "f[]" are numbered in order of arrival and found as f0, f1 and f2; the literal name
// finds nothing.
TEST_F(MultipartParser, ArrayNamesTempNumbersAndCleanup) {
    // A name left by an earlier run is passed over.
    for (int n = 1; n <= 3; ++n) std::ofstream(dir + "/MPFD_Temp_" + std::to_string(n)) << "taken";
    const std::string body = Part("name=\"f[]\"; filename=\"a\"", "A") + Part("name=\"f[]\"; filename=\"b\"", "BB") +
                             Part("name=\"f[]\"; filename=\"c\"", "CCC") + "--XyZ--";
    // Declared outside the block because the paths are checked again after the parser is gone.
    std::string names[3];
    {
        auto p = MakeParser();
        Feed(*p, body, 3);
        for (int i = 0; i < 3; ++i) {
            names[i] = p->FindField("f" + std::to_string(i))->GetFileTempName();
            EXPECT_EQ(names[i].rfind(dir + "/MPFD_Temp_", 0), 0u) << names[i];
        }
        EXPECT_EQ(ReadAll(names[0]), "A");
        EXPECT_EQ(ReadAll(names[2]), "CCC");
        EXPECT_NE(names[0], names[1]);
        EXPECT_NE(names[1], names[2]);
        EXPECT_NE(names[0], names[2]);
        EXPECT_EQ(p->FindField("f[]"), nullptr);
        // A file moved away before release stays where it was moved.
        fs::rename(names[1], dir + "/kept");
        // Another upload claims the freed name: releasing must not remove it.
        std::ofstream(names[1]) << "other";
    }
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(ReadAll(dir + "/MPFD_Temp_" + std::to_string(n)), "taken");
    // The release removed the two files still in its hands, while the moved file and the stranger
    // under the old name survive.
    EXPECT_FALSE(fs::exists(names[0]));
    EXPECT_EQ(ReadAll(names[1]), "other");
    EXPECT_FALSE(fs::exists(names[2]));
    EXPECT_EQ(ReadAll(dir + "/kept"), "BB");
}

// A body of many file parts holds one descriptor at a time, not one per part.
TEST_F(MultipartParser, ManyFilePartsHoldNoDescriptorOnceWritten) {
    // The directory iterator opens a descriptor of its own, but it does so in both counts and
    // cancels out.
    const auto openDescriptors = [] {
        size_t n = 0;
        for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
        return n;
    };
    std::string body;
    for (int i = 0; i < 1000; ++i) body += Part("name=\"f[]\"; filename=\"p\"", "x");
    body += "--XyZ--\r\n";
    const size_t before = openDescriptors();
    auto p = MakeParser();
    Feed(*p, body, 4096);
    // One extra descriptor is allowed for a file the parser may still have open.
    EXPECT_LE(openDescriptors(), before + 1);
    EXPECT_EQ(p->GetFields().size(), 1000u);
    EXPECT_EQ(ReadAll(p->FindField("f999")->GetFileTempName()), "x");
    // Releasing the parser must delete all 1000 temp files.
    p.reset();
    EXPECT_TRUE(fs::is_empty(dir));
}

// The folder is checked while the parser is still alive, so the first "f" must lose its temp file
// as soon as the later one replaces it.
TEST_F(MultipartParser, DuplicateNameKeepsLaterAndEmptyFileMakesNoTempFile) {
    const std::string body = Part("name=\"f\"; filename=\"a\"", "first") + Part("name=\"f\"; filename=\"b\"", "") +
                             "--XyZ--";
    auto p = MakeParser();
    Feed(*p, body, 7);
    EXPECT_EQ(p->GetFields().size(), 1u);
    EXPECT_EQ(p->FindField("f")->GetFileName(), "b");
    // With no temp file made, the name part is empty and just the folder and the slash remain.
    EXPECT_EQ(p->FindField("f")->GetFileTempName(), dir + "/");
    EXPECT_TRUE(fs::is_empty(dir));
}

// The quoted header block starts right after the delimiter, hence the leading "\r\n", and ends
// before the blank line.
TEST_F(MultipartParser, ErrorsTable) {
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {"--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx",
         "Accepted headers of field does not contain \"Content-Disposition: form-data;\"\nThe headers are: "
         "\"\r\nContent-Disposition: attachment; name=\"a\"\""},
        {"--XyZ\r\nContent-Disposition: form-data; nome=a\r\n\r\n",
         "Accepted headers of field does not contain \"name=\".\nThe headers are: \"\r\nContent-Disposition: "
         "form-data; nome=a\""},
        {"--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\n",
         "Cannot find closing quote of \"name=\" attribute.\nThe headers are: \"\r\nContent-Disposition: "
         "form-data; name=\"a\""},
    };
    for (const auto& c : cases) {
        auto p = MakeParser();
        try {
            Feed(*p, c.body, c.body.size());
            ADD_FAILURE() << "no throw for " << c.body;
        } catch (const MPFD::Exception& e) {
            EXPECT_EQ(e.GetMessage(), c.message);
        }
    }
    MPFD::Parser noType;
    try {
        noType.AcceptSomeData("x", 1);
        ADD_FAILURE();
    } catch (const MPFD::Exception& e) {
        EXPECT_EQ(e.GetMessage(), "Accepting data, but content type was not set.");
    }
}

// A file that cannot be written (its folder gone, the medium full) is
// reported by its name and the reason: the message reaches the client's
// reply, which shows no host path.
TEST_F(MultipartParser, WriteFailuresNameTheFileNotItsFolder) {
    const std::string body = Part("name=\"f\"; filename=\"a.png\"", std::string(4096, 'x')) + "--XyZ--\r\n";
    struct Case {
        const char* name;
        // Both capture by reference, so they act on the fixture's current folder and on the limit
        // saved in before.
        std::function<void()> breakIt, mendIt;
        int error;
    };
    rlimit before {};
    getrlimit(RLIMIT_FSIZE, &before);
    const Case cases[] = {
        {"folder gone", [&] { fs::remove_all(dir); }, [&] { fs::create_directory(dir); }, ENOENT},
        {"file size limit",
         [&] {
             // Crossing the limit raises SIGXFSZ, which by default ends the process. Once it is
             // ignored, the write fails with EFBIG instead.
             signal(SIGXFSZ, SIG_IGN);
             rlimit small = before;
             // Only the soft limit is lowered; an unprivileged process could not raise the hard
             // limit again.
             small.rlim_cur = 100;
             setrlimit(RLIMIT_FSIZE, &small);
         },
         [&] {
             setrlimit(RLIMIT_FSIZE, &before);
             signal(SIGXFSZ, SIG_DFL);
         },
         EFBIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = MakeParser();
        // Broken after the parser is set up and before any data, so the failure comes from writing
        // the file.
        c.breakIt();
        std::string message;
        try {
            Feed(*p, body, body.size());
        } catch (const MPFD::Exception& e) {
            message = e.GetMessage();
        }
        // The limit and the signal setting hold for the whole process, so they are restored before
        // the checks and the next row.
        c.mendIt();
        EXPECT_EQ(message.rfind("Cannot write to file MPFD_Temp_", 0), 0u) << message;
        const std::string reason = std::string(": ") + std::strerror(c.error);
        // The size test comes first because the subtraction would wrap around on a short message,
        // such as the empty one left when nothing was thrown.
        EXPECT_TRUE(message.size() > reason.size() && message.compare(message.size() - reason.size(), reason.size(),
                                                                       reason) == 0)
            << message;
        EXPECT_EQ(message.find(dir), std::string::npos) << message;
    }
}

// The count carries over between calls: 10 bytes exactly fill the limit of 10, and the next single
// byte throws.
TEST_F(MultipartParser, CollectorLimitIsInclusive) {
    auto p = MakeParser();
    p->SetMaxDataCollectorLength(10);
    EXPECT_NO_THROW(p->AcceptSomeData("0123456789", 10));
    try {
        p->AcceptSomeData("a", 1);
        ADD_FAILURE();
    } catch (const MPFD::Exception& e) {
        EXPECT_EQ(e.GetMessage(), "Maximum data collector length reached.");
    }
}

TEST_F(MultipartParser, InMemoryTextIsBoundedToo) {
    auto p = MakeParser();
    p->SetMaxDataCollectorLength(100);
    std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n";
    p->AcceptSomeData(head.data(), static_cast<long>(head.size()));
    std::string chunk(40, 'x');
    // The 51 bytes of headers fit within 100. Ten chunks would add 400 bytes of text with no
    // delimiter, so the limit must stop the loop before it ends.
    EXPECT_THROW(for (int i = 0; i < 10; ++i) p->AcceptSomeData(chunk.data(), 40), MPFD::Exception);
}

TEST_F(MultipartParser, AccessorErrorsTable) {
    const std::string body = Part("name=\"t\"", "x") + Part("name=\"f\"; filename=\"a\"", "y") + "--XyZ--";
    auto p = MakeParser();
    Feed(*p, body, body.size());
    // These pointers lead to fields of the parser, so p has to outlive the table.
    MPFD::Field* text = p->FindField("t");
    MPFD::Field* file = p->FindField("f");
    // Has no type throughout. The rejected SetType(3) must leave it that way, since the row after
    // it still expects "no type was set".
    MPFD::Field none;
    struct Case {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { text->GetFileName(); }, "Trying to get file name, but the type is not file."},
        {[&] { file->GetFileContent(); }, "Trying to get file content, but uploaded files are stored in filesystem."},
        {[&] { file->GetFileContentSize(); },
         "Trying to get file content size, but uploaded files are stored in filesystem."},
        {[&] { file->GetTextContent(); }, "Trying to get content of the field, but the type is not text."},
        {[&] { none.GetType(); }, "Trying to get type of field, but no type was set."},
        {[&] { none.GetFileTempName(); }, "Trying to get file temp name, but no type was set."},
        {[&] { none.SetType(3); }, "Trying to set type of field, but type is incorrect."},
        {[&] { none.AcceptSomeData("x", 1); }, "Trying to AcceptSomeData but no type was set."},
        {[&] { text->GetFileMimeType(); }, "Trying to get mime type of the field, but the type is not File."},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.message;
        } catch (const MPFD::Exception& e) {
            EXPECT_EQ(e.GetMessage(), c.message);
        }
    }
}

TEST_F(MultipartParser, MemoryModeKeepsFileBytes) {
    auto p = std::make_unique<MPFD::Parser>();
    p->SetStorageMode(2);
    p->SetContentType(kType);
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // after "a".
    std::string data("a\0b", 3);
    const std::string body = Part("name=\"f\"; filename=\"a\"", data) + "--XyZ--";
    Feed(*p, body, 1);
    MPFD::Field* f = p->FindField("f");
    // Asserted first, because the next line reads 3 bytes from a bare pointer.
    ASSERT_EQ(f->GetFileContentSize(), 3u);
    EXPECT_EQ(std::string(f->GetFileContent(), 3), data);
    EXPECT_THROW(f->GetFileTempName(), MPFD::Exception);
}

}  // namespace
