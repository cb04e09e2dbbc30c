// The XML data reader: text in the writer's line form read back into data
// of a given TD. The TD drives the walk: for each value the reader expects
// the element the writer puts there, checks its type name against the TD's
// code and reads the value from its content; labels in the text are not
// compared. The first mismatch latches as the error code (1, 74,
// 1103-1109).
//
// The text comes from outside. It is searched by index inside its own copy
// and never read past; each pattern's search resumes from its last hit, so
// a text is read in time linear in its length; an array asks for no more
// elements than the rest of the text can spell (every element takes at
// least kXMLLeastElementText bytes); recursion follows the TD, whose depth
// TDValidate bounds. Only &lt; &gt; and &amp; are decoded, in one pass that
// never lengthens the text; there is no DTD, declaration or other entity.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

// Option bit: an array whose TD has only fixed dimensions may be resized.
constexpr uint32_t kXMLReadFixedArrays = 0x80;
// The fewest text bytes of any element: the bound on an array's count.
constexpr int64_t kXMLLeastElementText = 16;

// The search patterns whose last hits the reader keeps.
constexpr int32_t kXMLPatternCount = 27;

class XMLDataReader {
  public:
    // Copies length bytes of text (none for a null pointer); version and
    // flags are kept, never consulted. A copy that cannot be made is error 2.
    XMLDataReader(const uint8_t* text, uint32_t length, uint32_t version, uint32_t options, uint32_t flags);
    XMLDataReader(const XMLDataReader&) = delete;
    XMLDataReader& operator=(const XMLDataReader&) = delete;

    virtual MgErr GetError();
    // Reads the element of one value at the position into data and moves
    // past it; the error code. With null data only the opening tag and the
    // Name element are consumed.
    virtual MgErr ReadValue(const TD* td, void* data);
    // Prints "XMLDataReader finished with %d error" when the code is set.
    virtual ~XMLDataReader();

  private:
    struct Hit {
        uint32_t from;  // where the kept search started
        int64_t at;     // its hit, or -1: none from there to the end
    };
    int64_t Find(int32_t pattern, uint32_t from);
    int64_t FindBytes(const char* bytes, uint32_t from, Hit* hit);

    bool Fail(MgErr err);
    bool ReadTypeTag();
    bool ReadInner(int32_t which);
    bool ReadEndTag();
    bool ExpectClose(int32_t closeTag);
    int32_t Decode(uint32_t start, uint32_t length);

    MgErr ReadNumber(uint8_t code, void* data);
    MgErr ReadEnum(const TD* td, uint8_t code, void* data);
    MgErr ReadRefnum(void* data);
    MgErr ReadString(const TD* td, uint8_t code, void* data);
    MgErr ReadPath(void* data);
    MgErr SkipVariant();
    MgErr ReadWaveform(const TD* td, void* data);
    MgErr ReadCluster(const TD* td, void* data);
    MgErr ReadArray(const TD* td, void* data);
    void ReadArrayWithSizes(const TD* td, const TD* elem, int32_t ndims, int32_t* sizes, ArrayHandle* h);
    bool ReadCount(int32_t which, int64_t* value);
    bool SkipEmptyArrayRest();

    // Kept as the caller gave them; reading consults neither.
    [[maybe_unused]] uint32_t flags_;
    [[maybe_unused]] uint32_t version_;
    uint32_t options_;
    MgErr error_ = noErr;
    uint32_t length_ = 0;
    uint8_t* text_ = nullptr;
    uint32_t nameStart_ = 0, nameLength_ = 0;  // the last Name content, kept only
    int32_t element_ = -1;                     // the last type element read (index of its name)
    uint8_t* scratch_ = nullptr;               // decoded contents
    uint32_t scratchSize_ = 0;
    uint32_t pos_ = 0;
    uint32_t contentLength_ = 0, contentStart_ = 0;
    Hit hits_[kXMLPatternCount];
};
