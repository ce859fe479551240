#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// Streaming parser for "multipart/form-data" request bodies. The HTTP API
// feeds it every body chunk as it arrives; file parts go straight to
// temporary files ("MPFD_Temp_<n>") so an upload never sits in memory.
namespace MPFD {

// Thrown for every parse and usage error; deliberately not a std::exception
// so callers catch it apart from runtime errors.
class Exception {
public:
    explicit Exception(std::string message);
    Exception(const Exception& other);
    virtual ~Exception();

    std::string GetMessage() const;

private:
    std::string message;
};

class Field {
public:
    enum Type : int { NoType = 0, TextType = 1, FileType = 2 };

    Field();
    virtual ~Field();
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

    void SetType(int type);
    int GetType() const;

    void SetStorageMode(int mode);
    void SetTempDirectory(const std::string& dir);
    void SetFileName(const std::string& name);
    void SetFileContentType(const std::string& type);

    void AcceptSomeData(const char* data, long length);

    std::string GetTextContent() const;
    const char* GetFileContent() const;
    uint64_t GetFileContentSize() const;
    std::string GetFileName() const;
    std::string GetFileMimeType() const;
    std::string GetFileTempName() const;

    // Ends the part: its temporary file, when one was opened, is closed and
    // stays until the field is released.
    void CloseTempFile();

private:
    void OpenTempFile();

    uint64_t contentLength = 0;  // bytes held in memory (text, or file in memory mode)
    int storageMode = 1;
    std::string tempDir;
    std::string tempFile;  // name inside tempDir; empty until the file is created
    std::string contentType;
    std::string fileName;
    int type = NoType;
    std::vector<char> content;  // data followed by one zero byte once data came
    int outputFd = -1;          // open while a file field in file-system mode receives data
    dev_t tempDevice = 0;       // identity of the temporary file, to remove only our own
    ino_t tempInode = 0;
};

class Parser {
public:
    enum StorageMode : int { StoreUploadedFilesInFilesystem = 1, StoreUploadedFilesInMemory = 2 };
    enum State : int { LookingForBoundary = 1, ReadingHeaders = 2, ReadingContent = 3 };

    static constexpr int64_t kDefaultMaxCollectorLength = 16777216;  // bytes
    // A body of many tiny parts would otherwise make one Field per part without bound.
    static constexpr size_t kMaxFieldCount = 1024;

    Parser();
    virtual ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    void SetStorageMode(int mode);
    void SetTempDirectory(const std::string& dir);
    // Bounds both the unconsumed bytes held at once and the bytes of all
    // fields kept in memory (text fields, files in memory mode).
    void SetMaxDataCollectorLength(int64_t max);
    void SetContentType(const std::string& contentType);
    void AcceptSomeData(const char* data, long length);

    // The fields stay owned by the parser and live as long as it.
    std::map<std::string, Field*> GetFields() const;
    Field* FindField(const std::string& name) const;

private:
    void RunStateMachine();
    long FindBoundary() const;
    void DropFront(size_t count);
    void ParseHeaders(const std::string& headers);
    void HandOver(size_t count);

    int storageMode = StoreUploadedFilesInFilesystem;
    std::map<std::string, std::unique_ptr<Field>> fields;
    std::map<std::string, int> arrayCounters;
    std::string tempDir;
    int state = LookingForBoundary;
    std::string boundary;
    std::string currentFieldName;
    std::string collector;
    int64_t maxCollectorLength = kDefaultMaxCollectorLength;
    int64_t memoryContentLength = 0;  // bytes of all fields held in memory
};

}  // namespace MPFD
