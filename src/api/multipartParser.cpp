/*
 * Splits a multipart/form-data body, fed in chunks of any size, into fields held in memory or in
 * temporary files. Each chunk joins one collector, which a state machine consumes from the front:
 * find a boundary, read the part's headers, pass on its content, start again. The headers create
 * the field that then receives the content. The content type must be set before data comes, and
 * storage mode and temporary folder before a file part's headers, because the new field copies
 * them at that point. Parse and usage errors are thrown as Exception.
 */
#include "api/multipartParser.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace MPFD {

// ---------------------------------------------------------------- Exception

Exception::Exception(std::string message) : message(std::move(message)) {}
Exception::Exception(const Exception& other) : message(other.message) {}
Exception::~Exception() = default;
std::string Exception::GetMessage() const { return message; }

// -------------------------------------------------------------------- Field

namespace {

// The message reaches the client's reply: it names the file and why, never
// the folder it lies in on the host.
Exception cannotWrite(const std::string& name, int error) {
    return Exception("Cannot write to file " + name + ": " + std::strerror(error));
}

}  // namespace

Field::Field() = default;

// Closes the descriptor first, then removes the file. A field that never received file data has no
// name in tempFile and leaves the disk alone.
Field::~Field() {
    CloseTempFile();
    if (tempFile.empty()) return;
    // The upload endpoint renames the temporary file away. Remove the path
    // only when it still is our file: after a rename something else may
    // have taken the same name.
    std::string path = tempDir + "/" + tempFile;
    // Device and inode together identify a file whatever its name, so a stranger's file at the
    // same path does not match and stays.
    struct stat atPath {};
    if (stat(path.c_str(), &atPath) == 0 && atPath.st_dev == tempDevice && atPath.st_ino == tempInode)
        unlink(path.c_str());
}

// May be called repeatedly: the -1 marks the descriptor as gone, so the destructor does not close
// a number that the process has since reused. tempFile is kept, because the destructor and
// GetFileTempName still need it.
void Field::CloseTempFile() {
    if (outputFd < 0) return;
    close(outputFd);
    outputFd = -1;
}

void Field::SetType(int newType) {
    if (newType != TextType && newType != FileType)
        throw Exception("Trying to set type of field, but type is incorrect.");
    type = newType;
}

// NoType is 0, so a field whose type was never set throws here instead of returning a value.
int Field::GetType() const {
    if (type > 0) return type;
    throw Exception("Trying to get type of field, but no type was set.");
}

void Field::SetStorageMode(int mode) { storageMode = mode; }
void Field::SetTempDirectory(const std::string& dir) { tempDir = dir; }
void Field::SetFileName(const std::string& name) { fileName = name; }
void Field::SetFileContentType(const std::string& value) { contentType = value; }

// Creates the file and records its descriptor, name and identity together, and only once all steps
// have worked. A throw therefore leaves the field without a temporary file, and the destructor has
// nothing to remove.
void Field::OpenTempFile() {
    // Numbers are never handed out twice in a run, so a name is found in one
    // try unless a file left by an earlier run holds it; exclusive creation
    // keeps uploads in the same folder apart all the same.
    static std::atomic<unsigned long> nextNumber{1};
    for (;;) {
        std::string name = "MPFD_Temp_" + std::to_string(nextNumber++);
        std::string path = tempDir + "/" + name;
        // O_EXCL makes an existing name fail with EEXIST instead of opening that file, and
        // O_CLOEXEC keeps the descriptor out of programs this process executes.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            struct stat created {};
            if (fstat(fd, &created) != 0) {
                // Saved first, because close and unlink may overwrite errno before the message is
                // built.
                const int error = errno;
                close(fd);
                unlink(path.c_str());
                throw cannotWrite(name, error);
            }
            outputFd = fd;
            tempFile = name;
            tempDevice = created.st_dev;
            tempInode = created.st_ino;
            return;
        }
        // A taken name leads to the next number. Other errors, such as a missing folder or a full
        // disk, would recur with each name, so they end the loop.
        if (errno != EEXIST) throw cannotWrite(name, errno);
    }
}

// Appends one piece of the part's content, in memory or to the temporary file. The file is opened
// by the first piece that has bytes, so an empty upload creates none.
void Field::AcceptSomeData(const char* data, long length) {
    if (length <= 0) return;
    if (type == TextType || (type == FileType && storageMode != 1)) {
        // The zero moves to the new end with each piece: "ab" and then "cd" leave "abcd" plus one
        // zero in content, while contentLength is 4.
        if (!content.empty()) content.pop_back();  // the terminating zero
        content.insert(content.end(), data, data + length);
        content.push_back('\0');
        contentLength += static_cast<uint64_t>(length);
        return;
    }
    if (type == FileType) {
        if (tempDir.empty()) throw Exception("Trying to AcceptSomeData for a file but no TempDir is set.");
        if (outputFd < 0) OpenTempFile();
        long written = 0;
        while (written < length) {
            // write may take fewer bytes than asked, so the loop goes on from where it stopped. An
            // interrupted call is simply repeated.
            ssize_t r = write(outputFd, data + written, static_cast<size_t>(length - written));
            if (r < 0) {
                if (errno == EINTR) continue;
                throw cannotWrite(tempFile, errno);
            }
            written += r;
        }
        return;
    }
    throw Exception("Trying to AcceptSomeData but no type was set.");
}

std::string Field::GetTextContent() const {
    if (type == NoType) throw Exception("Trying to get text content of the field, but no type was set.");
    if (type != TextType) throw Exception("Trying to get content of the field, but the type is not text.");
    if (content.empty()) return {};
    // The length is passed explicitly, so zero bytes inside the text are kept and the terminating
    // one is left out.
    return std::string(content.data(), static_cast<size_t>(contentLength));
}

const char* Field::GetFileContent() const {
    if (type == NoType) throw Exception("Trying to get file content, but no type was set.");
    if (type != FileType) throw Exception("Trying to get file content, but the type is not file.");
    if (storageMode != 2)
        throw Exception("Trying to get file content, but uploaded files are stored in filesystem.");
    // The pointer leads into content: more data for the field may move it, and releasing the field
    // ends it. Binary content can hold zero bytes, so take the length from GetFileContentSize.
    return content.empty() ? "" : content.data();
}

uint64_t Field::GetFileContentSize() const {
    if (type == NoType) throw Exception("Trying to get file content size, but no type was set.");
    if (type != FileType) throw Exception("Trying to get file content size, but the type is not file.");
    if (storageMode != 2)
        throw Exception("Trying to get file content size, but uploaded files are stored in filesystem.");
    return contentLength;
}

std::string Field::GetFileName() const {
    if (type == NoType) throw Exception("Trying to get file name, but no type was set.");
    if (type != FileType) throw Exception("Trying to get file name, but the type is not file.");
    return fileName;
}

std::string Field::GetFileMimeType() const {
    if (type == NoType) throw Exception("Trying to get mime type of file, but no type was set.");
    if (type != FileType) throw Exception("Trying to get mime type of the field, but the type is not File.");
    return contentType;
}

std::string Field::GetFileTempName() const {
    if (type == NoType) throw Exception("Trying to get file temp name, but no type was set.");
    if (type != FileType) throw Exception("Trying to get file temp name, but the type is not file.");
    if (storageMode != 1)
        throw Exception("Trying to get file temp name, but uplaoded files are stored in memory.");
    // For an upload without any bytes tempFile is empty, and the result is just the folder
    // followed by "/".
    return tempDir + "/" + tempFile;
}

// ------------------------------------------------------------------- Parser

Parser::Parser() = default;
Parser::~Parser() = default;

void Parser::SetStorageMode(int mode) { storageMode = mode; }
void Parser::SetTempDirectory(const std::string& dir) { tempDir = dir; }
void Parser::SetMaxDataCollectorLength(int64_t max) { maxCollectorLength = max; }

// The match is exact, including case and the semicolon right after the media type. The stored
// boundary gets the two dashes that precede it in the body: "boundary=XY" is kept as "--XY".
void Parser::SetContentType(const std::string& value) {
    static const std::string kPrefix = "multipart/form-data;";
    if (value.compare(0, kPrefix.size(), kPrefix) != 0)
        throw Exception("Content type is not \"multipart/form-data\"\nIt is \"" + value + "\"");
    size_t at = value.find("boundary=");
    if (at == std::string::npos)
        throw Exception("Cannot find boundary in Content-type: \"" + value + "\"");
    // Kept verbatim: quotes, blanks and later parameters stay part of it.
    boundary = "--" + value.substr(at + 9);
}

void Parser::AcceptSomeData(const char* data, long length) {
    if (boundary.empty()) throw Exception("Accepting data, but content type was not set.");
    // The limit applies to the leftover bytes plus the whole new chunk, before any of it is
    // consumed. A single chunk above the limit is thus refused even if its content would go
    // straight to a file.
    if (length > 0) collector.append(data, static_cast<size_t>(length));
    if (static_cast<int64_t>(collector.size()) > maxCollectorLength)
        throw Exception("Maximum data collector length reached.");
    RunStateMachine();
}

long Parser::FindBoundary() const {
    size_t at = std::string_view(collector).find(boundary);
    return at == std::string_view::npos ? -1 : static_cast<long>(at);
}

void Parser::DropFront(size_t count) { collector.erase(0, count); }

// Gives the first count bytes of the collector to the current field but leaves them there; the
// caller drops them afterwards with DropFront.
void Parser::HandOver(size_t count) {
    auto it = fields.find(currentFieldName);
    if (it == fields.end() || count == 0) return;
    Field& field = *it->second;
    // Text fields, and files in memory mode, live in memory: bound them like the collector.
    bool inMemory = field.GetType() == Field::TextType || storageMode != StoreUploadedFilesInFilesystem;
    if (inMemory) {
        // Checked before the copy, and summed over all parts, so many small text fields cannot
        // together pass the limit that holds for one.
        if (memoryContentLength + static_cast<int64_t>(count) > maxCollectorLength)
            throw Exception("Maximum in-memory field length reached.");
        memoryContentLength += static_cast<int64_t>(count);
    }
    field.AcceptSomeData(collector.data(), static_cast<long>(count));
}

// Runs until the collector lacks the bytes for the next step, then returns and keeps its state for
// the next chunk. After the closing boundary it stays in ReadingHeaders, waiting for a blank line.
void Parser::RunStateMachine() {
    for (;;) {
        if (state == LookingForBoundary) {
            long at = FindBoundary();
            if (at < 0) return;
            DropFront(static_cast<size_t>(at) + boundary.size());
            state = ReadingHeaders;
        } else if (state == ReadingHeaders) {
            size_t end = std::string_view(collector).find("\r\n\r\n");
            if (end == std::string_view::npos) return;
            std::string headers = collector.substr(0, end);
            // The header text ends at its first zero byte, but DropFront below still removes the
            // whole block, so the content starts at the right place.
            size_t zero = headers.find('\0');
            if (zero != std::string::npos) headers.resize(zero);
            ParseHeaders(headers);
            DropFront(end + 4);
            state = ReadingContent;
        } else {
            long at = FindBoundary();
            if (at < 0) {
                // Keep the tail that may be the start of "\r\n" + boundary.
                long ready = static_cast<long>(collector.size()) - static_cast<long>(boundary.size() + 2);
                // With the boundary "--B" five bytes are held back: of 12 collected bytes 7 are
                // handed over. Without this, a delimiter split between two chunks would end up in
                // the content.
                if (ready <= 0) return;
                HandOver(static_cast<size_t>(ready));
                DropFront(static_cast<size_t>(ready));
                return;
            }
            // The two bytes before the boundary are the line break that belongs to the delimiter.
            // For "hello", a line break and "--B" the boundary is at 7, so 5 bytes go to the
            // field. At 2 the part is empty.
            if (at > 2) {
                HandOver(static_cast<size_t>(at - 2));
                DropFront(static_cast<size_t>(at - 2));
            }
            // The part is whole: its file needs no descriptor while the rest
            // of a body of many parts comes in.
            auto field = fields.find(currentFieldName);
            if (field != fields.end()) field->second->CloseTempFile();
            // The boundary itself is still in the collector; LookingForBoundary finds it again,
            // drops it and goes on to the next headers.
            state = LookingForBoundary;
        }
    }
}

// Sets currentFieldName and puts a fresh field under it, which HandOver then looks up for the
// content that follows.
void Parser::ParseHeaders(const std::string& headers) {
    const std::string quoted = "\nThe headers are: \"" + headers + "\"";
    if (headers.find("Content-Disposition: form-data;") == std::string::npos)
        throw Exception("Accepted headers of field does not contain \"Content-Disposition: form-data;\"" + quoted);
    size_t name = headers.find("name=\"");
    if (name == std::string::npos)
        throw Exception("Accepted headers of field does not contain \"name=\"." + quoted);
    size_t nameStart = name + 6;
    size_t nameEnd = headers.find('"', nameStart);
    if (nameEnd == std::string::npos)
        throw Exception("Cannot find closing quote of \"name=\" attribute." + quoted);
    currentFieldName = headers.substr(nameStart, nameEnd - nameStart);

    // A name ending in "[]" gets a running number in place of the brackets, so repeated parts do
    // not replace each other: "a[]" sent twice gives "a0" and "a1".
    size_t brackets = currentFieldName.find("[]");
    if (brackets != std::string::npos && brackets + 2 == currentFieldName.size()) {
        auto counter = arrayCounters.find(currentFieldName);
        int number = 0;
        if (counter != arrayCounters.end())
            number = ++counter->second;
        else
            arrayCounters[currentFieldName] = 0;
        currentFieldName = currentFieldName.substr(0, brackets) + std::to_string(number);
    }

    if (fields.find(currentFieldName) == fields.end() && fields.size() >= kMaxFieldCount)
        throw Exception("Maximum number of fields reached.");
    // Replacing releases the earlier field (its open temporary file is removed).
    auto& field = fields[currentFieldName];
    field = std::make_unique<Field>();

    // The presence of a file name decides the type: without one the part is text, whatever its
    // Content-Type says.
    size_t fileNameAt = headers.find("filename=\"");
    if (fileNameAt == std::string::npos) {
        field->SetType(Field::TextType);
        return;
    }
    field->SetType(Field::FileType);
    field->SetTempDirectory(tempDir);
    field->SetStorageMode(storageMode);
    size_t fileStart = fileNameAt + 10;
    size_t fileEnd = headers.find('"', fileStart);
    if (fileEnd == std::string::npos)
        throw Exception("Cannot find closing quote of \"filename=\" attribute." + quoted);
    // The client's name is only stored with the field; the file on disk gets its name from
    // OpenTempFile.
    field->SetFileName(headers.substr(fileStart, fileEnd - fileStart));

    size_t typeAt = headers.find("Content-Type: ");
    if (typeAt != std::string::npos) {
        // The media type alone: up to a parameter separator or the line end.
        size_t start = typeAt + 14;
        size_t end = headers.find_first_of("; \r\n", start);
        field->SetFileContentType(headers.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
}

// The map is a copy, but its pointers lead to the parser's own fields. A later part with the same
// name replaces its field and leaves an older pointer dangling, so collect them once the body is
// complete.
std::map<std::string, Field*> Parser::GetFields() const {
    std::map<std::string, Field*> result;
    for (const auto& [name, field] : fields) result.emplace(name, field.get());
    return result;
}

Field* Parser::FindField(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : it->second.get();
}

}  // namespace MPFD
