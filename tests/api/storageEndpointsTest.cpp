/*
 * Runs the image and font upload endpoints end to end: multipart and GET requests go over a real
 * socket to a server in the same process, and both the reply bytes and the files on disk are
 * checked. One server and one temporary root directory serve the whole suite, while the storage
 * folders are wiped before each test, so tests share the port but no stored uploads. The root has
 * to be in the environment before paths are asked for, because flash and SD card folders both lie
 * beneath it. Tests also plant or delete files behind the server's back to stand for old lists,
 * cache files or a missing card.
 */
#include "api/httpServer.h"
#include "api/storageEndpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "drawingCases.h"
#include "httpTestClient.h"
#include "../support/testFiles.h"
#include "utils/httpManager.h"
#include "utils/rootPath.h"

namespace fs = std::filesystem;
using apitest::FilePart;
using apitest::Get;
using apitest::PostMultipart;
using apitest::TextPart;

namespace {

// Replies are compared byte for byte, so the space after each colon matters; the "list" replies
// are written without such spaces.
const std::string kOk = "{\"status\": 200, \"message\": \"OK\"}";

// The message is inserted as it stands, so callers pass it already escaped for JSON: a quote in
// the reply has to arrive here as a backslash and a quote.
std::string statusObject(int code, const std::string& escapedMessage) {
    return "{\"status\": " + std::to_string(code) + ", \"message\": \"" + escapedMessage + "\"}";
}

// The static members live as long as the suite, the storage folders as long as one test. Without
// the shared server every test would pay for a start and a stop.
class StorageEndpointsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp() writes the chosen name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/qv_storage_test_XXXXXX";
        root = mkdtemp(tmpl);
        // Has to come before the first use of RootPath and before the server starts, since the
        // expected paths all begin with this root.
        setenv("QUILLVISTA_ROOT", root.c_str(), 1);
        HttpManager::Init();
        fs::create_directories(RootPath::LocalDataDir());
        server = new HttpServer(0);
        ASSERT_TRUE(server->Start());
        // The server is constructed with port 0, so the number to connect to is known only after
        // Start() and is read back here.
        port = server->GetPort();
    }
    static void TearDownTestSuite() {
        // The server goes first, so that it is no longer there to handle requests when its
        // directory tree is deleted.
        delete server;
        server = nullptr;
        fs::remove_all(root);
    }
    // The remote-image list is a file inside user_images, so it is emptied here too. The storage
    // folders are not created again: a test that writes into one directly has to create it or
    // upload to it first. Other files in the local data directory, such as services.txt, outlive a
    // test.
    void SetUp() override {
        // Each test starts with empty storages and an inserted SD card.
        fs::remove_all(RootPath::LocalDataDir() + "user_images");
        fs::remove_all(RootPath::LocalDataDir() + "user_fonts");
        fs::remove_all(sdDisk());
        fs::create_directories(sdDisk());
    }

    // The presence of this directory stands for an inserted card; deleting it is how a test pulls
    // the card out.
    static std::string sdDisk() { return root + "/var/spool/storage/SD_DISK"; }
    // These paths end in a slash, so tests append a file name without a separator.
    static std::string flashImages() { return storageFolderPath(StorageKind::FlashImages); }
    static std::string sdImages() { return storageFolderPath(StorageKind::SdImages); }
    static std::string flashFonts() { return storageFolderPath(StorageKind::FlashFonts); }
    static std::string sdFonts() { return storageFolderPath(StorageKind::SdFonts); }

    // Uses the long URL prefix while the other requests in the tests use the bare endpoint name,
    // so both forms get exercised.
    static apitest::Reply list(const char* endpoint) {
        return Get(port, std::string("/local/quillvista/") + endpoint + "?action=list");
    }

    static inline std::string root;
    static inline HttpServer* server = nullptr;
    // Being static, the port can be used in lambdas and worker threads without capturing the
    // fixture.
    static inline int port = 0;
};

TEST_F(StorageEndpointsTest, FolderKindsAndFilters) {
    EXPECT_EQ(flashImages(), root + "/usr/local/packages/quillvista/localdata/user_images/");
    EXPECT_EQ(sdImages(), root + "/var/spool/storage/SD_DISK/quillvista/user_images/");
    EXPECT_EQ(flashFonts(), root + "/usr/local/packages/quillvista/localdata/user_fonts/");
    EXPECT_EQ(sdFonts(), root + "/var/spool/storage/SD_DISK/quillvista/user_fonts/");
    // Kinds are plain numbers here: 1 is the SD image folder, 3 is used below for SD fonts, and 4
    // lies outside the range and throws.
    EXPECT_THROW(getStorageFolder(4), std::runtime_error);
    EXPECT_EQ(getStorageFolder(1), sdImages());
    // SetUp() left only the bare card directory, so the image folder exists because
    // getStorageFolder() made it.
    EXPECT_TRUE(fs::is_directory(sdImages()));
    for (const auto& entry : fs::directory_iterator(sdImages()))  // the probe folder is gone again
        ADD_FAILURE() << entry.path();
    // The extension may stand anywhere in the name, which is why "x.png.bak" counts as an image.
    for (const char* name : {"a.jpg", "b.jpeg", "c.png", "d.gif", "x.png.bak"}) EXPECT_TRUE(isImageFile(name)) << name;
    // The match is case-sensitive: "a.PNG" fails. Uploads therefore have to store the extension in
    // lower case, or the picture would be missing from the list.
    for (const char* name : {"a.PNG", "a.ovl", "a.info", "a.ttf"}) EXPECT_FALSE(isImageFile(name)) << name;
}

// Follows pictures through their whole life on both storages: upload, listing, serving and
// removal. The steps build on each other, so the files of one step are the input of the next.
TEST_F(StorageEndpointsTest, ImagesUploadListServeAndRemove) {
    const std::string png = pngBytes(32, 24);
    auto r = PostMultipart(port, "/upload_image.cgi?action=upload&storage=SD0",
                           {FilePart("file", "Photo.PNG", png), TextPart("note", "ignored")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kOk);
    // Only the extension is lowered: "Photo.PNG" becomes "Photo.png" and keeps its capital P. The
    // text part beside it does not disturb the upload.
    EXPECT_EQ(tvtest::readFile(sdImages() + "Photo.png"), png);

    r = PostMultipart(port, "/upload_image.cgi?action=upload&storage=flash",
                      {FilePart("a", "C:/Users/me/x.JPG", png), FilePart("b", "empty.gif", "")});
    EXPECT_EQ(r.body, kOk);
    // The client's directory is cut off and the extension lowered, so "C:/Users/me/x.JPG" ends up
    // as "x.jpg".
    EXPECT_EQ(tvtest::readFile(flashImages() + "x.jpg"), png);
    // A part without content still yields a file, of zero bytes, rather than being skipped.
    EXPECT_TRUE(fs::is_regular_file(flashImages() + "empty.gif"));
    EXPECT_EQ(fs::file_size(flashImages() + "empty.gif"), 0u);
    // No temporary file of the parser is left behind.
    for (const auto& folder : {flashImages(), sdImages()})
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().rfind("MPFD_Temp_", 0), std::string::npos) << entry.path();

    // A picture in a sub-folder is listed by its own name with its whole path.
    fs::create_directories(sdImages() + "sub");
    // The unnamed stream is destroyed at the end of the statement, so the bytes are on disk before
    // the next request is sent.
    std::ofstream(sdImages() + "sub/a.png") << "p";
    std::ofstream(sdImages() + "Photo.ovl") << "cache";
    std::ofstream(sdImages() + "Photo.info") << "cache";
    r = list("upload_image.cgi");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // The reply escapes each slash as "\/", so the searched text carries the backslashes as well.
    EXPECT_NE(r.body.find("{\"name\":\"Photo.png\",\"path\":\"file:\\/\\/"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("sub\\/a.png\",\"storage\":\"SD0\"}"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("{\"name\":\"x.jpg\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"storage\":\"flash\"}"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("Photo.ovl"), std::string::npos);
    // rfind() with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(r.body.rfind("{\"code\":200,\"list\":[{", 0), 0u) << r.body;
    EXPECT_EQ(r.body.substr(r.body.size() - 3), "}]}");

    // The listed path serves the stored bytes.
    r = Get(port, "/image.cgi?path=file://" + sdImages() + "Photo.png");
    EXPECT_EQ(r.body, png);

    // SD card removal takes the cache files along; internal memory only the file.
    std::ofstream(flashImages() + "x.ovl") << "kept";
    // The "path" parameter has to be present even though storage and name pick the file; "p" is
    // only a filler.
    r = Get(port, "/upload_image.cgi?action=remove&storage=SD0&path=p&name=Photo.png");
    EXPECT_EQ(r.body, kOk);
    for (const char* gone : {"Photo.png", "Photo.ovl", "Photo.info"}) EXPECT_FALSE(fs::exists(sdImages() + gone)) << gone;
    r = Get(port, "/upload_image.cgi?action=remove&storage=flash&path=p&name=x.jpg");
    EXPECT_EQ(r.body, kOk);
    EXPECT_FALSE(fs::exists(flashImages() + "x.jpg"));
    EXPECT_TRUE(fs::exists(flashImages() + "x.ovl"));
    // Removing what is not there is no error.
    EXPECT_EQ(Get(port, "/upload_image.cgi?action=remove&storage=SD0&path=p&name=none.png").body, kOk);
}

// Uploads of many small file parts at once: every one is answered, and the
// server holds a bounded number of descriptors meanwhile, not one per part.
TEST_F(StorageEndpointsTest, ParallelUploadsOfManyPartsHoldFewDescriptors) {
    // The client ends of the connections belong to this process too and are counted along with the
    // server's. The directory iterator holds a descriptor itself, but it does so in each count and
    // thus cancels out in comparisons.
    const auto openDescriptors = [] {
        size_t n = 0;
        for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
        return n;
    };
    // Enough parts that a descriptor each would pass select()'s limit; every
    // part of an upload has the same name, so few files stay behind.
    constexpr int kUploads = 20;
    // 20 uploads of 250 parts make 5000 files, far more than the 1024 descriptors select() usually
    // handles.
    constexpr int kParts = 250;
    // Taken with the server running but before the first upload thread starts. The limit checked
    // at the end is this value plus 20 * 6 = 120.
    const size_t before = openDescriptors();
    std::atomic<bool> done{false};
    // Only the watcher writes this, so its separate load and store cannot lose a higher value.
    std::atomic<size_t> most{before};
    std::thread watcher([&] {
        // Sampling once per millisecond can miss a short peak, so the maximum is a lower bound of
        // what was really open.
        while (!done.load()) {
            const size_t now = openDescriptors();
            if (now > most.load()) most.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Sized before the threads start: each thread writes its own element, so neither a lock nor a
    // reallocation comes into play.
    std::vector<apitest::Reply> replies(kUploads);
    std::vector<std::thread> uploads;
    for (int u = 0; u < kUploads; ++u) {
        // The index is captured by value because the loop changes it while the threads run. The
        // captured references stay valid, as all threads are joined before the test ends.
        uploads.emplace_back([&, u] {
            std::vector<apitest::Part> parts;
            for (int i = 0; i < kParts; ++i)
                parts.push_back(FilePart("f[]", "u" + std::to_string(u) + ".png", std::to_string(i)));
            replies[u] = PostMultipart(port, "/upload_image.cgi?action=upload&storage=flash", parts);
        });
    }
    for (auto& upload : uploads) upload.join();
    // Set only after the last upload has ended, so the watcher covers the whole load; it is then
    // joined before the maximum is read.
    done.store(true);
    watcher.join();
    for (int u = 0; u < kUploads; ++u) EXPECT_EQ(replies[u].body, kOk) << u;
    // Per upload its two socket ends, a part's file and some slack, not a
    // descriptor per part.
    EXPECT_LT(most.load(), before + kUploads * 6) << "before: " << before;
    // Moved in the order of the field names: "f99" last.
    EXPECT_EQ(tvtest::readFile(flashImages() + "u19.png"), "99");
    size_t leftovers = 0;
    for (const auto& entry : fs::directory_iterator(flashImages()))
        if (entry.path().filename().string().rfind("MPFD_Temp_", 0) == 0) ++leftovers;
    EXPECT_EQ(leftovers, 0u);
}

TEST_F(StorageEndpointsTest, FontsUploadListAndRemove) {
    const std::string font = tvtest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    // Stops here on a machine without this font, since the comparisons below would have nothing
    // real to compare.
    ASSERT_FALSE(font.empty());
    EXPECT_EQ(PostMultipart(port, "/upload_font.cgi?action=upload&storage=flash", {FilePart("f", "Sans.TTF", font)}).body,
              kOk);
    // For fonts every storage other than "flash" is the SD card, remote names
    // included (received into internal memory, then moved onto the card).
    getStorageFolder(3);
    EXPECT_EQ(PostMultipart(port, "/upload_font.cgi?action=upload&storage=url", {FilePart("f", "Card.ttf", font)}).body,
              kOk);
    EXPECT_EQ(tvtest::readFile(flashFonts() + "Sans.ttf"), font);
    EXPECT_EQ(tvtest::readFile(sdFonts() + "Card.ttf"), font);
    std::ofstream(flashFonts() + "notes.txt") << "x";

    auto r = list("upload_font.cgi");
    EXPECT_NE(r.body.find("{\"name\":\"Card.ttf\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("{\"name\":\"Sans.ttf\""), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("notes.txt"), std::string::npos) << r.body;
    // The searches above have shown that both names are present, so this compares two real
    // positions and not npos.
    EXPECT_LT(r.body.find("Card.ttf"), r.body.find("Sans.ttf"));  // SD card first

    EXPECT_EQ(Get(port, "/upload_font.cgi?action=remove&storage=SD0&path=p&name=Card.ttf").body, kOk);
    EXPECT_FALSE(fs::exists(sdFonts() + "Card.ttf"));
    EXPECT_EQ(Get(port, "/upload_font.cgi?action=remove&storage=flash&path=p&name=Sans.ttf").body, kOk);
    // The list is empty although notes.txt still lies in the flash folder.
    EXPECT_EQ(list("upload_font.cgi").body, "{\"code\":200,\"list\":[]}");
}

// Checks both ways a client's name reaches the disk. An upload cuts the name down to its last
// component and refuses it if that is no usable name; a removal ignores an unsuitable name and
// still answers OK.
TEST_F(StorageEndpointsTest, NamesNeverLeaveTheStorageFolder) {
    fs::create_directories(flashImages());
    // Lies one level above the image folder, so it is what a name with ".." would hit. Its content
    // is compared later to show that it was not touched.
    std::ofstream(RootPath::LocalDataDir() + "services.txt") << "{\"services\": []}";
    // The directory part of a client's file name is dropped.
    auto r = PostMultipart(port, "/upload_image.cgi?action=upload&storage=flash",
                           {FilePart("f", "../../services.txt.png", "evil")});
    EXPECT_EQ(r.body, kOk);
    EXPECT_EQ(tvtest::readFile(flashImages() + "services.txt.png"), "evil");
    EXPECT_EQ(tvtest::readFile(RootPath::LocalDataDir() + "services.txt"), "{\"services\": []}");
    EXPECT_FALSE(fs::exists(RootPath::LocalDataDir() + "services.txt.png"));

    // Names that are no file name of their own are refused.
    for (const char* name : {"..", "sub/..", "."}) {
        // "sub/.." loses its directory and becomes "..", so it is refused just like the plain
        // form.
        r = PostMultipart(port, "/upload_image.cgi?action=upload&storage=flash", {FilePart("f", name, "x")});
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_NE(r.body.find("HttpServer: invalid file name"), std::string::npos) << r.body;
    }

    // Removal of a name with a folder part removes nothing and answers OK.
    for (const char* name : {"../services.txt", "..", "sub%2F..%2F..%2Fservices.txt"}) {
        // The last name decodes to "sub/../../services.txt", which from the image folder would
        // lead to the file planted above.
        r = Get(port, std::string("/upload_image.cgi?action=remove&storage=flash&path=p&name=") + name);
        EXPECT_EQ(r.body, kOk) << name;
    }
    EXPECT_TRUE(fs::exists(RootPath::LocalDataDir() + "services.txt"));

    // The remote-image list is no stored file: an upload or removal never
    // names it, in any letter case, on any storage.
    r = PostMultipart(port, "/upload_image.cgi?action=upload&storage=url",
                      {TextPart("name", "Kept"), TextPart("url", "http://example.test/k.png")});
    // An assertion, since the checks below compare against the list this request creates.
    ASSERT_EQ(r.body, kOk);
    // From here on this name hides the fixture's list() helper within the test.
    const std::string list = tvtest::readFile(flashImages() + "urlList.txt");
    for (const char* name : {"urlList.txt", "urlList.TXT", "URLLIST.txt", "sub/UrlList.Txt"}) {
        for (const char* storage : {"flash", "SD0"}) {
            r = PostMultipart(port, std::string("/upload_image.cgi?action=upload&storage=") + storage,
                              {FilePart("f", name, "Evil|http://evil.test/\n")});
            EXPECT_EQ(r.status, 400) << name << " " << storage;
            EXPECT_NE(r.body.find("HttpServer: invalid file name"), std::string::npos) << r.body;
            r = Get(port, std::string("/upload_image.cgi?action=remove&path=p&storage=") + storage + "&name=" +
                              HttpManager::UrlEncode(name));
            // Removal answers OK whether or not it deleted something, so only the file comparison
            // after the loops proves that the list survived.
            EXPECT_EQ(r.body, kOk) << name;
        }
    }
    EXPECT_EQ(tvtest::readFile(flashImages() + "urlList.txt"), list);
    EXPECT_FALSE(fs::exists(sdImages() + "urlList.txt"));
}

// Remote pictures are not stored but kept as "name|url" lines in urlList.txt, in the order they
// were added.
TEST_F(StorageEndpointsTest, RemoteImageEntries) {
    // The default storage suits web addresses; ftp and samba entries go through the same form with
    // another storage value.
    auto add = [](const std::string& name, const std::string& url, const char* storage = "url") {
        return PostMultipart(port, std::string("/upload_image.cgi?action=upload&storage=") + storage,
                             {TextPart("name", name), TextPart("url", url)});
    };
    EXPECT_EQ(add("Web", "http://example.test/a.png").body, kOk);
    EXPECT_EQ(add("Files", "ftp://ftp.test/b.png", "ftp").body, kOk);
    EXPECT_EQ(add("Share", "file://server/share/c.png", "samba").body, kOk);
    EXPECT_EQ(add("Web", "http://example.test/a.png").body, kOk);  // a duplicate
    EXPECT_EQ(tvtest::readFile(flashImages() + "urlList.txt"),
              "Web|http://example.test/a.png\nFiles|ftp://ftp.test/b.png\nShare|file://server/share/c.png\n"
              "Web|http://example.test/a.png\n");
    // A line without a bar is left out of the listing, yet a later removal has to carry it over
    // unchanged.
    std::ofstream(flashImages() + "urlList.txt", std::ios::app) << "no bar here\n";

    auto r = list("upload_image.cgi");
    EXPECT_EQ(r.body,
              "{\"code\":200,\"list\":["
              "{\"name\":\"Web\",\"path\":\"http:\\/\\/example.test\\/a.png\",\"storage\":\"url\"},"
              "{\"name\":\"Files\",\"path\":\"ftp:\\/\\/ftp.test\\/b.png\",\"storage\":\"ftp\"},"
              "{\"name\":\"Share\",\"path\":\"file:\\/\\/server\\/share\\/c.png\",\"storage\":\"samba\"},"
              "{\"name\":\"Web\",\"path\":\"http:\\/\\/example.test\\/a.png\",\"storage\":\"url\"}]}");

    // Missing or malformed fields never answer OK and leave the list alone.
    struct Case {
        std::vector<apitest::Part> parts;
        // Holds the text as it appears inside the JSON reply, with quotes already escaped, because
        // it goes straight into statusObject().
        const char* message;
    } refused[] = {
        {{TextPart("name", "OnlyName")}, "HttpServer: name or url not found"},
        {{TextPart("url", "http://x.test/")}, "HttpServer: name or url not found"},
        {{TextPart("name", "a|b"), TextPart("url", "http://x.test/")}, "HttpServer: name or url holds a line break or a \\\"|\\\""},
        {{TextPart("name", "a\nb"), TextPart("url", "http://x.test/")}, "HttpServer: name or url holds a line break or a \\\"|\\\""},
        {{TextPart("name", "a"), TextPart("url", "http://x.test/\r\nWeb|evil")}, "HttpServer: name or url holds a line break or a \\\"|\\\""},
        {{FilePart("name", "n.txt", "a"), TextPart("url", "http://x.test/")}, "HttpServer: name and url have to be text fields"},
        {{TextPart("name", "a"), TextPart("url", "http://x.test/" + std::string(kMaxRemoteEntryBytes, 'x'))},
         "HttpServer: name and url longer than 4096 bytes"},
    };
    // Snapshot for the check after the loop. A line break let through in a field would show up as
    // an extra line, for example "Web|evil".
    const std::string before = tvtest::readFile(flashImages() + "urlList.txt");
    for (const auto& c : refused) {
        r = PostMultipart(port, "/upload_image.cgi?action=upload&storage=url", c.parts);
        EXPECT_EQ(r.status, 400) << c.message;
        EXPECT_EQ(r.body, statusObject(400, c.message));
    }
    EXPECT_EQ(tvtest::readFile(flashImages() + "urlList.txt"), before);

    // One removal drops every equal line; other lines stay in order.
    r = Get(port, "/upload_image.cgi?action=remove&storage=url&name=Web&path=http://example.test/a.png");
    EXPECT_EQ(r.body, kOk);
    // Name and URL together select the lines: both "Web" lines go, while the line without a bar
    // stays.
    EXPECT_EQ(tvtest::readFile(flashImages() + "urlList.txt"),
              "Files|ftp://ftp.test/b.png\nShare|file://server/share/c.png\nno bar here\n");
}

// Five entries of 20 MB made the list 100 MB, and each "list" built a reply
// of that size under the list's lock.
TEST_F(StorageEndpointsTest, TheRemoteImageListIsBounded) {
    auto add = [](const std::string& name, const std::string& url) {
        return PostMultipart(port, "/upload_image.cgi?action=upload&storage=url",
                             {TextPart("name", name), TextPart("url", url)});
    };
    // A list written before the bounds: an overlong line is not listed.
    fs::create_directories(flashImages());
    {
        // The inner block closes the stream, so the complete file is on disk before the first
        // request reads it.
        std::ofstream file(flashImages() + "urlList.txt");
        file << "Huge|http://x.test/" << std::string(kMaxRemoteEntryBytes, 'x') << "\n";
        // Writes 255 valid entries beside the overlong one. Since the next upload is accepted and
        // the one after it is refused, the overlong line does not count toward the limit of 256.
        for (size_t i = 1; i < kMaxRemoteEntries; ++i) file << "n" << i << "|http://x.test/" << i << "\n";
    }
    const std::string longest = "http://x.test/" + std::string(kMaxRemoteEntryBytes - 15, 'y');
    EXPECT_EQ(add("L", longest).body, kOk);
    auto r = add("Over", "http://x.test/over");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, statusObject(400, "HttpServer: the remote image list is full (256 entries)"));
    r = list("upload_image.cgi");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("Huge"), std::string::npos);
    EXPECT_NE(r.body.find(std::string(kMaxRemoteEntryBytes - 15, 'y')), std::string::npos);
    // Allows 100 bytes per entry for the JSON around it, so the whole reply stays below 256 * 4196
    // bytes, about 1 MB.
    EXPECT_LT(r.body.size(), kMaxRemoteEntries * (kMaxRemoteEntryBytes + 100));
    // A removal makes room again.
    EXPECT_EQ(Get(port, "/upload_image.cgi?action=remove&storage=url&name=n1&path=http://x.test/1").body, kOk);
    EXPECT_EQ(add("Over", "http://x.test/over").body, kOk);
    // One removal frees exactly one place: "Over" fills it, so the next entry is refused again.
    EXPECT_EQ(add("Over2", "http://x.test/over").status, 400);
}

// Adding an entry has to be one undivided step on the shared file; if two requests overwrote each
// other's result, lines would go missing.
TEST_F(StorageEndpointsTest, ConcurrentRemoteEntriesAreAllKept) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 5; ++i)
                PostMultipart(port, "/upload_image.cgi?action=upload&storage=url",
                              {TextPart("name", "n" + std::to_string(t) + "_" + std::to_string(i)),
                               TextPart("url", "http://x.test/" + std::to_string(i))});
        });
    for (auto& thread : threads) thread.join();
    const std::string text = tvtest::readFile(flashImages() + "urlList.txt");
    // 6 threads with 5 entries each give 30 lines. The loop below then looks for each name, so
    // that a doubled line cannot hide a lost one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 30);
    for (int t = 0; t < 6; ++t)
        for (int i = 0; i < 5; ++i)
            EXPECT_NE(text.find("n" + std::to_string(t) + "_" + std::to_string(i) + "|"), std::string::npos);
}

TEST_F(StorageEndpointsTest, RequestErrors) {
    struct Case {
        std::string path;
        int status;
        std::string message;
    } cases[] = {
        {"/upload_image.cgi", 400, "HttpServer: no action found"},
        {"/upload_font.cgi?action=erase", 400, "HttpServer: unknown action: erase"},
        {"/upload_image.cgi?action=upload&storage=SD0", 400, "HttpServer: no data found"},
        {"/upload_image.cgi?action=remove&storage=SD0&name=a.png", 400, "HttpServer: storage, path or name not found"},
        {"/upload_font.cgi?action=remove&path=p&name=a.ttf", 400, "HttpServer: storage, path or name not found"},
    };
    // These are GET requests, so the upload case arrives without a body and is answered with "no
    // data found".
    for (const auto& c : cases) {
        auto r = Get(port, c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, statusObject(c.status, c.message)) << c.path;
        // Status replies carry a charset in their content type, unlike the plain
        // "application/json" of a listing.
        EXPECT_EQ(r.headers["content-type"], "application/json charset=UTF-8");
    }
    // A body that is not multipart, or an action given only inside the body.
    auto r = apitest::Post(port, "/upload_image.cgi?action=upload&storage=SD0", "x=1", {"Content-Type: text/plain"});
    // The parser's message holds quotes, a slash and a line break, and all three have to be
    // escaped for the reply to remain valid JSON.
    EXPECT_EQ(r.body, statusObject(400, "Http API: clip upload error: Content type is not \\\"multipart\\/form-data\\\"\\nIt is \\\"text\\/plain\\\""))
        << r.body;
    r = PostMultipart(port, "/upload_image.cgi", {TextPart("action", "upload"), FilePart("f", "a.png", "x")});
    // The action is read from the query only; the same field inside the multipart body does not
    // count.
    EXPECT_EQ(r.body, statusObject(400, "HttpServer: no action found"));
    // The server goes on answering.
    EXPECT_EQ(Get(port, "/api_check.cgi").body, kOk);
}

// Covers a card that is absent and then comes back while the server keeps running.
TEST_F(StorageEndpointsTest, WithoutSdCard) {
    fs::remove_all(sdDisk());
    auto r = PostMultipart(port, "/upload_image.cgi?action=upload&storage=SD0", {FilePart("f", "a.png", "x")});
    // With SD0 the upload already fails while it is being received, hence 400. The unknown storage
    // below fails only when the received file is moved, hence 500.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, statusObject(400, "Http API: clip upload error: Http API: Storage is not available"));
    // A storage that is neither card nor "flash" receives into internal
    // memory, then cannot move the file onto the missing card.
    r = PostMultipart(port, "/upload_image.cgi?action=upload&storage=xyz", {FilePart("f", "a.png", "x")});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, statusObject(500, "HttpServer: could not write file to: xyz"));
    // The failed move leaves no picture behind that the listing would show from internal memory.
    EXPECT_EQ(list("upload_image.cgi").body, "{\"code\":200,\"list\":[]}");

    // The free space depends on the machine, so only this entry is matched by pattern and the text
    // around it exactly.
    const std::regex flash("\\{\"type\":\"flash\",\"state\":\"Internal Memory \\(Available Space [0-9]* MB\\)\"\\}");
    r = Get(port, "/upload_image.cgi?action=get_storage");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind("{\"code\":200,\"list\":[{\"type\":\"SD0\",\"state\":\"SD Card (non-writable)\"},", 0), 0u)
        << r.body;
    EXPECT_TRUE(std::regex_search(r.body, flash)) << r.body;
    const std::string remote =
        ",{\"type\":\"samba\",\"state\":\"Microsoft Network Share\"},{\"type\":\"url\",\"state\":\"URL\"},"
        "{\"type\":\"ftp\",\"state\":\"FTP\"}]}";
    // Compares the end of the reply, since the number in the middle makes its length vary.
    EXPECT_EQ(r.body.substr(r.body.size() - remote.size()), remote);

    fs::create_directories(sdDisk());
    r = Get(port, "/upload_font.cgi?action=get_storage");
    // The card is reported as writable again without a restart, so its state is looked up for the
    // request and not remembered.
    EXPECT_EQ(r.body.rfind("{\"code\":200,\"list\":[{\"type\":\"SD0\",\"state\":\"SD Card\"},", 0), 0u) << r.body;
    // The font list ends right after the internal memory entry: the samba, url and ftp entries are
    // offered for images only.
    EXPECT_EQ(r.body.substr(r.body.size() - 5), ")\"}]}");
    EXPECT_TRUE(fs::is_directory(flashFonts()));
}

}  // namespace
