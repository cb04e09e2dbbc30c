// The XML form of typed data and its writer. The form is line-oriented
// text, CR LF after every line: each value is one element named after its
// type ("<I32>", "<Cluster>", "<Default>" for types without a form) that
// holds a Name line with the TD's label and a body of Val, Choice, Dimsize
// and NumElts lines or the elements of its parts. Strings, DAQ channels,
// path texts and enum item names are escaped ("<", ">", "&" as entities);
// labels and String33 values go out as they are.
//
// One writer both writes and measures: without a buffer it runs in
// counting mode, and the XML size of a value is what such a writer counts
// for it, so the size and the text cannot disagree. Lengths are counted in
// 64 bits: a large array's text passes 4 GB long before its data does.
#pragma once
#include "mgsource/mgtypes.h"
#include "mgsource/numkind.h"
#include "qvsource/data/datatype.h"

// The text of one value; lives for one flattening. Once an append is
// refused the error code latches and every later append is refused, so the
// text ends at the last piece that fit.
class XMLDataWriter {
  public:
    // A null buffer selects counting mode (capacity ignored).
    XMLDataWriter(uint8_t* buffer, uint32_t capacity);
    // Prints "XMLDataWriter finished with %d error" when the code is set.
    ~XMLDataWriter();
    XMLDataWriter(const XMLDataWriter&) = delete;
    XMLDataWriter& operator=(const XMLDataWriter&) = delete;

    MgErr Error() const { return error_; }
    uint64_t Length() const { return length_; }

    // Scalar Val lines; a null pointer writes the empty Val line.
    void WriteI8(const int8_t* v);
    void WriteU8(const uint8_t* v);
    void WriteI16(const int16_t* v);
    void WriteU16(const uint16_t* v);
    void WriteI32(const int32_t* v);
    void WriteU32(const uint32_t* v);
    void WriteSGL(const float* v);
    void WriteDBL(const double* v);
    void WriteEXT(const void* v);  // a 10-byte extended value
    void WriteCSG(const float* v);
    void WriteCDB(const double* v);
    void WriteCXT(const void* v);  // two 10-byte parts
    void WriteBoolean(const uint8_t* v);
    void WritePath(const Path* p);          // p or *p null: the empty Val line
    void WriteString(const LStrHandle* s);  // *s not null; escaped
    void WriteRawString(const LStrHandle* s);  // *s not null; as it is
    // The whole element of the value (data null: the type's skeleton); the
    // bytes this call appended.
    uint64_t WriteValue(const TD* td, const void* data);
    // A fixed tag text as a printf format without arguments ("\n" is CR LF).
    void WriteText(const char* text);
    void WritePStr(ConstPStr s);  // null appends nothing
    void WriteBytes(const void* bytes, uint64_t count);
    void WriteDimsize(int32_t n);
    void WriteNumElts(int32_t n);
    void WriteRefnum(const uint32_t* v);
    // The Choice lines of the enum TD, then the Val line of the stored value.
    void WriteEB(const TD* td, const void* data);
    void WriteEW(const TD* td, const void* data);
    void WriteEL(const TD* td, const void* data);
    // The bytes with "<", ">" and "&" as entities; the bytes appended.
    uint64_t WriteEscaped(const void* bytes, uint64_t count);
    // The body of an Array element.
    void WriteArray(const TD* td, const void* data);
    // Whether n more bytes may be appended (a refusal latches error 74).
    bool Reserve(uint64_t n);

  private:
    void WriteReal(const void* v, NumKind kind);
    void WriteComplex(const void* v, NumKind kind);
    void WriteEnum(const TD* td, const void* data, int32_t width);
    void WriteCluster(const TD* td, const uint8_t* data);
    void WriteElementsOf(const TD* elem, const uint8_t* first, int64_t count);
    void WriteLine(const char* fmt, ...);

    MgErr error_ = noErr;
    uint64_t length_ = 0;
    uint32_t capacity_;
    uint8_t* buffer_;
};

// The number of bytes WriteValue(td, data) appends.
uint64_t XMLSize(const TD* td, const void* data);
