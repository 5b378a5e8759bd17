/*
 * Writes a descriptor as a stream head plus body and turns such a stream back into an object. A
 * derived Save calls SaveClassName before its own body; CreateFromStream reads that head, looks
 * the class up, makes an empty object by its factory and lets Load continue where the head ended.
 */
#include "dictionary/qrsdFilterDescriptorBase.h"

#include <new>
#include <string>

namespace qr {

void TqrBaseFilterDescriptor::Load(TStream&) { throw EqrBaseFilterDescriptorException(qrErrNotSupported); }

int32_t TqrBaseFilterDescriptor::Save(TStream&) const { return qrErrNotSupported; }

void TqrBaseFilterDescriptor::SaveClassName(TStream& stream) const {
  const std::string_view name = ClassName();
  // Class names are identifiers: at most 128 characters, so one byte holds
  // the length.
  const uint8_t n = static_cast<uint8_t>(name.size());
  stream.WriteBuffer(&n, 1);
  stream.WriteBuffer(name.data(), n);
}

int32_t TqrBaseFilterDescriptor::CreateFromStream(TStream& stream, TqrBaseFilterDescriptor*& descriptor) {
  descriptor = nullptr;
  uint8_t n = 0;
  if (stream.Read(&n, 1) != 1) return qrErrInvalidParameter;
  std::string name(n, '\0');
  if (n > 0 && stream.Read(name.data(), n) != n) return qrErrInvalidParameter;
  const ClassInfo* cls = LookupDescriptorClass<TqrBaseFilterDescriptor>(name);
  // The name as written is tried first, so a stream may say TqrSqlFilter and still reach
  // TqrSqlFilterDescriptor.
  if (!cls) cls = LookupDescriptorClass<TqrBaseFilterDescriptor>(name + "Descriptor");
  if (!cls || !cls->factory || !cls->InheritsFrom(StaticClass())) return qrErrNotSupported;
  // Owned here until Load has returned, so a failing body frees the half-filled object and
  // descriptor stays null.
  qrOwned<TqrBaseFilterDescriptor> d(static_cast<TqrBaseFilterDescriptor*>(cls->factory()));
  try {
    d->Load(stream);
  } catch (const EqrBaseException& e) {
    return e.ErrorCode != 0 ? e.ErrorCode : qrErrStreamVersion;
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception; without this handler ahead of the general one, lack of
    // memory would be answered as a bad stream version.
    throw;
  } catch (const std::exception&) {
    // The stream's own errors (a body cut short) carry no code.
    return qrErrStreamVersion;
  }
  descriptor = d.release();
  return 0;
}

}  // namespace qr
