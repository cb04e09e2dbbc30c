// Output sinks built on PrintfOutput: a line counter that guards against
// re-entry (FormattedOutput), the sink that forwards each line to DBPrintf,
// the failure-log file sink and the file names it opens; and the engine's
// operator new and delete with their out-of-memory rule.
#pragma once
#include <cstdarg>
#include <cstdio>

#include "mgsource/mgtypes.h"
#include "mgsource/outputs.h"

// Counts the lines written. A call made while a line is being written (from
// inside WriteV) does nothing and answers the count.
class FormattedOutput : public PrintfOutput {
  public:
    FormattedOutput() : lines_(0), busy_(0) {}
    int32_t Printf(const char* fmt, ...) override;
    int32_t VPrintf(const char* fmt, va_list ap) override;
    virtual void WriteV(const char* fmt, va_list ap) = 0;
    int32_t Lines() const { return lines_; }

  private:
    int32_t lines_;
    uint8_t busy_;
};

// Each line goes to DBPrintf("%s"), without its trailing CR and LF.
class ForwardingOutput : public FormattedOutput {
  public:
    ForwardingOutput() : buf_{} {}
    void WriteV(const char* fmt, va_list ap) override;

  private:
    char buf_[512];
};

constexpr int32_t kFileOutputPathSize = 289;

// Names a file for a sink (a drive path).
class FileOutputBase {
  public:
    virtual ~FileOutputBase() {}
    virtual FileOutputBase* Clone() = 0;  // null when out of memory
    virtual const char* Path() = 0;
};

// kind 0 or 3: the name in the temporary folder; kind 2: beside the engine's
// program file; any other kind: the name is the whole path. Throws
// QVExcept(1, "inFilename is NULL") for a null name and QVExcept(7,
// "Path too long") when the path would not fit in 289 bytes.
class FileOutput : public FileOutputBase {
  public:
    FileOutput(int32_t kind, const char* name, bool addExtension);
    FileOutput(const FileOutput& other);
    FileOutput& operator=(const FileOutput&) = delete;
    FileOutputBase* Clone() override;
    const char* Path() override { return path_; }

  private:
    char path_[kFileOutputPathSize];
};

// Lines into a file: Open(append) opens the source's path ("a" at its end,
// or "w"); while the file is not open, writes are dropped.
class FailureLog : public FormattedOutput {
  public:
    explicit FailureLog(FileOutputBase* source);  // keeps a clone of source
    ~FailureLog() override;
    FailureLog(const FailureLog&) = delete;
    FailureLog& operator=(const FailureLog&) = delete;
    void Open(int32_t append) override;
    void WriteV(const char* fmt, va_list ap) override;
    bool IsOpen() const { return open_ != 0; }
    bool HasSource() const { return source_ != nullptr; }

  private:
    FILE* file_;
    FileOutputBase* source_;
    uint8_t open_;
    char line_[512];
};

// Null when out of memory; NewFileOutput throws as the FileOutput
// constructor does.
FileOutput* NewFileOutput(int32_t kind, const char* name, bool addExtension);
FailureLog* NewFailureLog(FileOutputBase* source);

// ---- operator new and the string-output set-up ----
// When malloc fails, the process's new-handler runs once (no second
// attempt); then the throwing operator new throws std::bad_alloc ("bad
// allocation") and the nothrow form answers null. The throwing form never
// answers null, whatever the handler did: every new-expression of the
// engine would construct its object there.
//
// The string-output set-up of the manager start-up sets the started flag
// and installs the engine's new-handler, keeping the one it replaces, which
// the engine's handler calls; the shutdown clears the flag and puts the kept
// handler back.
MgErr StringOutputInit();
void StringOutputShutdown();

