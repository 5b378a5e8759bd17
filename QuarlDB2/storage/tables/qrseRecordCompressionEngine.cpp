/*
 * Packs a record for storage and unpacks it again, field by field in the descriptor's order.
 * Compress and Decompress walk the fields in step: one position moves through the record by each
 * field's full size, the other through the packed bytes by what the field really takes. The null
 * bitmap goes first because both need it to know which fields were left out. The two switches must
 * therefore agree on how a field type is packed. Create or CreateForFields has to set the fields
 * before the smart engine does either; the null engine packs nothing.
 */
#include "storage/tables/qrseRecordCompressionEngine.h"
#include "foundation/consistency_check.h"
#include <cstring>

namespace qr {

namespace {

constexpr const char* kCompressionModule = "qrseRecordCompressionEngineSmart";

// Characters before the first zero unit of `units`-byte characters within
// `limit` bytes; `limit / units` when there is none.
uint32_t TerminatedLength(const uint8_t* p, uint32_t limit, uint32_t units) {
  // With 2-byte units a zero byte counts only together with its partner: the bytes 41 00 00 00
  // give 1.
  uint32_t i = 0;
  for (; (i + 1) * units <= limit; ++i) {
    bool zero = true;
    for (uint32_t j = 0; j < units; ++j) zero = zero && p[i * units + j] == 0;
    if (zero) return i;
  }
  return i;
}

}  // namespace

void TqrNullRecordCompressionEngine::Create(TqrBaseRecordCompressionDescriptor* descriptor) {
  Descriptor = descriptor;
}

uint16_t TqrNullRecordCompressionEngine::Compress(const uint8_t*, uint8_t*) { return 0; }

void TqrNullRecordCompressionEngine::Decompress(const uint8_t*, uint32_t, uint8_t*) {
  throw EqrNullRecordCompressionEngineException(qrErrNotSupported);
}

void TqrSmartRecordCompressionEngine::Create(TqrBaseRecordCompressionDescriptor* descriptor) {
  QR_CHECK(descriptor, kCompressionModule);
  Descriptor = descriptor;
  fields_ = static_cast<TqrFieldsDescriptor*>(descriptor->GetRelatedDescriptor(TqrFieldsDescriptor::StaticClass()));
}

// A string that fills its whole field without an end (a record built past
// the field's rules) is packed as cut at the field's last unit, so that its
// packed form always unpacks into the field.
uint16_t TqrSmartRecordCompressionEngine::Compress(const uint8_t* record, uint8_t* output) {
  const int32_t n = fields_->Count();
  // One bit per field, rounded up to whole bytes: 9 fields take 2.
  const uint32_t bitmap = static_cast<uint32_t>((n + 7) / 8);
  const uint8_t* nulls = record + fields_->GetDataLength();
  std::memcpy(output, nulls, bitmap);
  uint32_t out = bitmap;
  const uint8_t* src = record;
  for (int32_t i = 0; i < n; ++i) {
    const TqrFieldDescriptor* f = fields_->GetField(i);
    const uint32_t size = static_cast<uint32_t>(f->fdLength);
    if (!((nulls[i >> 3] >> (i & 7)) & 1)) {
      switch (f->FieldType()) {
        case TqrFieldType::qrtShortString: {
          // A length byte beyond the field's capacity is cut to it, since Decompress rejects such
          // a length.
          const uint32_t length = std::min<uint32_t>(src[0], size - 1);
          output[out] = static_cast<uint8_t>(length);
          std::memcpy(output + out + 1, src + 1, length);
          out += 1 + length;
          break;
        }
        case TqrFieldType::qrtNullString:
        case TqrFieldType::qrtWideString: {
          const uint32_t unit = f->FieldType() == TqrFieldType::qrtWideString ? 2 : 1;
          // The search stops one unit short of the field's end so that the terminator still fits:
          // an 11-byte field without a zero packs 10 characters and the end.
          const uint32_t chars = TerminatedLength(src, size - unit, unit);
          std::memcpy(output + out, src, chars * unit);
          std::memset(output + out + chars * unit, 0, unit);
          out += (chars + 1) * unit;
          break;
        }
        default:
          std::memcpy(output + out, src, size);
          out += size;
          break;
      }
    }
    // A null field still takes its full place in the record.
    src += size;
  }
  QR_CHECK(out <= 0xFFFF, kCompressionModule);
  return static_cast<uint16_t>(out);
}

void TqrSmartRecordCompressionEngine::Decompress(const uint8_t* packed, uint32_t packedLength, uint8_t* record) {
  auto damaged = [](int32_t field) {
    throw EqrSmartRecordCompressionEngineException(qrErrCorruptFile, "Packed record is damaged (field %d)", {field});
  };
  // Null fields and the bytes behind a string's end are not written below, so they keep what
  // InitRecord gave them.
  fields_->InitRecord(record);
  const int32_t n = fields_->Count();
  const uint32_t bitmap = static_cast<uint32_t>((n + 7) / 8);
  if (packedLength < bitmap) damaged(-1);
  uint8_t* nulls = record + fields_->GetDataLength();
  std::memcpy(nulls, packed, bitmap);
  uint32_t in = bitmap;
  uint8_t* dst = record;
  for (int32_t i = 0; i < n; ++i) {
    const TqrFieldDescriptor* f = fields_->GetField(i);
    const uint32_t size = static_cast<uint32_t>(f->fdLength);
    if (!((nulls[i >> 3] >> (i & 7)) & 1)) {
      // This cannot wrap below zero: every take is checked against left before it is added to in.
      const uint32_t left = packedLength - in;
      uint32_t take = size;
      switch (f->FieldType()) {
        case TqrFieldType::qrtShortString:
          if (left < 1 || packed[in] > size - 1) damaged(i);
          take = 1u + packed[in];
          break;
        case TqrFieldType::qrtNullString:
        case TqrFieldType::qrtWideString: {
          const uint32_t unit = f->FieldType() == TqrFieldType::qrtWideString ? 2 : 1;
          // With no zero found the count fills the limit and take passes it: 5 bytes left give 5
          // characters and a take of 6.
          const uint32_t chars = TerminatedLength(packed + in, std::min(left, size), unit);
          take = (chars + 1) * unit;
          if (take > std::min(left, size)) damaged(i);  // no end inside the field or the input
          break;
        }
        default:
          break;
      }
      if (take > left) damaged(i);
      std::memcpy(dst, packed + in, take);
      in += take;
    }
    dst += size;
  }
}

}  // namespace qr
