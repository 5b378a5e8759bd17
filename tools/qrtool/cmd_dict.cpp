// dict-sample, dict-dump, dict-roundtrip, layout, keylen: the data
// dictionary, its stream and its record and key layouts.
#include "dictionary/dictionary_stream_support.h"
#include "dictionary/qrsdDataDictionary.h"
#include "qrtool.h"
#include "record_text.h"
#include "samples/dictionary_samples.h"
#include "samples/legacy_sample.h"
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qrtool {
namespace {

using qr::qrOwned;
using qr::TqrDataDictionary;

// Turns the arguments of the data dictionary commands into a dictionary and prints what it shows.
// Write and Read convert between a dictionary and bytes in memory, and ReadInput wraps Read for
// bytes that come from the user. DictSample, DictDump and DictRoundTrip work on such streams,
// while Layout and KeyLen build their dictionary from type arguments through AddFields. Each
// handler checks its argument count, then holds a DictionaryRegistration for as long as it has a
// dictionary, and returns the exit status. DictionaryCommands lists the handlers with their help
// texts.
std::vector<uint8_t> Write(const TqrDataDictionary& d, int32_t peer = qr::qrDictionaryOwnVersion) {
  qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
  // peer selects the form that is written: this version's own by default, or the legacy one. An
  // exception from here passes to the caller, and WrittenInLegacyForm relies on that.
  d.SaveToStream(*s, peer);
  const auto* p = static_cast<const uint8_t*>(s->Memory());
  // p points into memory obtained from the stream, so the bytes are copied out before s is
  // released at the end of the function.
  return std::vector<uint8_t>(p, p + s->GetSize());
}

// Reads the frame as stored, without validating it.
void Read(TqrDataDictionary& d, std::vector<uint8_t> bytes) {
  // The stream is laid over the buffer of bytes, which as a by-value parameter outlives both s and
  // r. Whatever follows the frame is not looked at here; DictRoundTrip measures it on its own.
  qr::TqrStaticMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  qrOwned<qr::TqrReader> r(qr::create<qr::TqrReader>(&s));
  d.ReadFromReader(*r);
}

// Read, with a stream that is no dictionary reported against the input's name.
bool ReadInput(TqrDataDictionary& d, const std::vector<uint8_t>& bytes, const std::string& name) {
  try {
    Read(d, bytes);
    return true;
  } catch (const std::exception& e) {
    // Flushed first so that output printed earlier comes out ahead of the failure report.
    std::fflush(stdout);
    // The comparison only turns the status into a bool: a nonzero status gives false, and the
    // callers then exit with 1.
    return Failure(InputName(name), std::string("not a dictionary stream: ") + Escape(e.what())) == 0;
  }
}

// "Boolean", "ShortString:10": a field type without its prefix, and its
// units; a usage error naming the argument otherwise.
bool ParseField(const char* command, const std::string& arg, qr::TqrFieldType& type, int32_t& units, int& status) {
  FieldTypeSpec spec;
  const FieldTypeSpecError e = ParseFieldTypeSpec(arg, spec, false);
  // The type is tested first, because every error that gets past this test is reported as a bad
  // size.
  if (e.part == FieldTypeSpecError::kType) {
    status = BadArgument(command, "field " + Quoted(arg) + ": " + Quoted(e.text) + " is not a field type (see fieldtype)");
    return false;
  }
  // The upper bound in the message comes from the parser, so it follows the type named in the
  // argument instead of being fixed here.
  if (e) {
    status = BadArgument(command, "field " + Quoted(arg) + ": size " + Quoted(e.text) + " is not 0.." + std::to_string(e.high));
    return false;
  }
  // type and units are set only on success. On failure only status is set, so a caller must test
  // the result before it uses them.
  type = spec.type;
  units = spec.units;
  return true;
}

// A dictionary with the fields F0, F1, ... of the given types.
bool AddFields(const char* command, TqrDataDictionary& d, const Args& specs, size_t from, bool required,
               int& status) {
  for (size_t i = from; i < specs.size(); ++i) {
    qr::TqrFieldType type;
    int32_t units;
    // The first bad argument ends the loop with the earlier fields already in d. Both callers then
    // return status and drop the dictionary.
    if (!ParseField(command, specs[i], type, units, status)) return false;
    // Names count from the first type argument: with from = 2, specs[2] becomes F0 and specs[3]
    // becomes F1.
    d.GetFieldsDescriptor()->AddField("F" + std::to_string(i - from), "", type, units, 0, required);
  }
  return true;
}

// "legacy" is added by hand because DictSample tests for it before it looks up a sample by name.
std::string SampleNames() {
  std::string names;
  for (const std::string& n : qr::qrSampleDictionaryNames()) names += (names.empty() ? "" : ", ") + n;
  return names + ", legacy";
}

// The input written in the legacy form is byte for byte what was read.
bool WrittenInLegacyForm(const TqrDataDictionary& d, const std::vector<uint8_t>& input) {
  try {
    // Whole vectors are compared, so extra bytes after the frame also make this false.
    return Write(d, qr::qrLegacySamplePeer) == input;
  } catch (const std::exception&) {
    return false;  // holds what the legacy form has no place for
  }
}

int DictSample(const Args& a) {
  if (a.size() != 1) return Usage("dict-sample");
  // Declared before the dictionary, so it is destroyed after it: locals go in reverse order. The
  // other commands keep the same order.
  DictionaryRegistration registration;
  // "legacy" is written for a program below version 20000.
  const bool legacy = a[0] == "legacy";
  qrOwned<TqrDataDictionary> d(legacy ? qr::qrMakeLegacySampleDictionary() : qr::qrMakeSampleDictionary(a[0]));
  // A null result means the name is unknown, and this must be settled before d is dereferenced
  // below.
  if (!d) return BadArgument("dict-sample", "no sample " + Quoted(a[0]) + " (samples: " + SampleNames() + ")");
  // The peer has to match the sample: the legacy dictionary written with the default peer would
  // come out in this version's form.
  const std::vector<uint8_t> bytes = Write(*d, legacy ? qr::qrLegacySamplePeer : qr::qrDictionaryOwnVersion);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return 0;
}

// The tree is printed before the check, so a dictionary that can be read but is not valid is still
// shown, followed by the reason and exit status 1.
int DictDump(const Args& a) {
  if (a.size() != 1) return Usage("dict-dump");
  DictionaryRegistration registration;
  std::vector<uint8_t> bytes;
  if (!ReadInputFile(a[0], bytes)) return 1;
  qrOwned<TqrDataDictionary> d(qr::qrNewDataDictionary());
  if (!ReadInput(*d, bytes, a[0])) return 1;
  // Names and descriptions come from the file: shown escaped, never raw.
  std::fputs(Escape(qr::qrDumpDictionary(*d), true).c_str(), stdout);
  try {
    // A failed check arrives as an exception. Its text goes to standard output as the last line of
    // the dump, not through Failure, since the input was readable.
    d->CheckValid(false);
    std::printf("check: ok\n");
  } catch (const std::exception& e) {
    std::printf("check: %s\n", Escape(e.what()).c_str());
    return 1;
  }
  return 0;
}

// The input is read into first, first is written in this version's form, and that is read into
// second. Comparing first with second tells whether the content survives, and comparing written
// with input tells whether the bytes do.
int DictRoundTrip(const Args& a) {
  if (a.size() != 1) return Usage("dict-roundtrip");
  DictionaryRegistration registration;
  std::vector<uint8_t> input;
  if (!ReadInputFile(a[0], input)) return 1;
  qrOwned<TqrDataDictionary> first(qr::qrNewDataDictionary());
  if (!ReadInput(*first, input, a[0])) return 1;
  const std::vector<uint8_t> written = Write(*first);
  qrOwned<TqrDataDictionary> second(qr::qrNewDataDictionary());
  // Plain Read, not ReadInput: these bytes come from Write, so an exception here must not be
  // reported as a bad input file.
  Read(*second, written);
  const std::vector<std::string> differences = qr::qrDictionaryDifferences(*first, *second);
  size_t used = input.size();
  {
    // The frame may be followed by bytes that are not part of it.
    qr::TqrStaticMemoryStream s(input.data(), static_cast<int64_t>(input.size()));
    qrOwned<qr::TqrReader> r(qr::create<qr::TqrReader>(&s));
    qrOwned<TqrDataDictionary> probe(qr::qrNewDataDictionary());
    // The input is read once more because Read keeps its reader to itself. BytesLeft then gives
    // the length of the frame: 120 bytes of input with 20 left make used 100.
    probe->ReadFromReader(*r);
    used = input.size() - static_cast<size_t>(r->BytesLeft());
  }
  const bool identical = written == input;
  std::printf("equal=%d identical=%d\n", differences.empty() ? 1 : 0, identical ? 1 : 0);
  for (const std::string& part : differences) std::printf("differs: %s\n", part.c_str());
  // The legacy case needs equal content, a frame that fills the whole input, and a legacy rewrite
  // that gives back the input exactly. The rewrite is the costly test, so it comes last and runs
  // only when the others hold.
  if (!identical && differences.empty() && used == input.size() && WrittenInLegacyForm(*first, input)) {
    // Same dictionary, older form: this version always writes its own.
    std::printf("form: the input is the legacy form (for programs below version 20000); it is rewritten in this "
                "version's form (%d), so the bytes differ and the dictionary is the same\n",
                qr::qrDictionaryOwnVersion);
    // The exit status is 0 although identical=0 has been printed.
    return 0;
  }
  if (!identical) {
    // If one stream is the beginning of the other, the scan stops at the shorter length: 100 bytes
    // read and the first 90 of them written give 90.
    size_t i = 0;
    while (i < written.size() && i < input.size() && written[i] == input[i]) ++i;
    std::printf("first difference at byte %zu (read %zu of %zu bytes, wrote %zu)\n", i, used, input.size(),
                written.size());
  }
  return differences.empty() && identical ? 0 : 1;
}

int Layout(const Args& a) {
  // Index of the first type argument: 0 without the option, 2 after "--dict-version N".
  size_t from = 0;
  int32_t version = 3;
  if (!a.empty() && a[0] == "--dict-version") {
    long long v;
    if (a.size() < 2) return Usage("layout");
    if (!ParseIntIn(a[1], 1, 3, v)) return BadArgument("layout", "--dict-version " + Quoted(a[1]) + " is not 1, 2 or 3");
    version = static_cast<int32_t>(v);
    from = 2;
  }
  // This also catches the option without any type: "--dict-version 2" alone gives size 2 and from
  // 2.
  if (a.size() <= from) return Usage("layout");
  DictionaryRegistration registration;
  qrOwned<TqrDataDictionary> d(qr::qrNewDataDictionary());
  // Set while the dictionary has no fields yet, so that all of them are added under the requested
  // version.
  d->SetVersion(version);
  int status;
  if (!AddFields("layout", *d, a, from, false, status)) return status;
  const qr::TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
  std::string offsets;
  // The comma goes in front of every offset but the first, so 0, 1 and 5 print as 0,1,5.
  for (int32_t i = 0; i < f->Count(); ++i) offsets += (i ? "," : "") + std::to_string(f->GetField(i)->fdOffset);
  std::printf("offsets=%s logical=%d data=%d record=%d\n", offsets.c_str(), f->GetLogicalLength(),
              f->GetDataLength(), f->GetRecordLength());
  return 0;
}

int KeyLen(const Args& a) {
  if (a.size() < 2) return Usage("keylen");
  if (a[0] != "comp" && a[0] != "nonull")
    return BadArgument("keylen", "the key kind " + Quoted(a[0]) + " is neither comp nor nonull");
  const bool noNull = a[0] == "nonull";
  DictionaryRegistration registration;
  qrOwned<TqrDataDictionary> d(qr::qrNewDataDictionary());
  int status;
  // Types start at index 1, after the key kind. noNull doubles as the required flag, so the fields
  // of a nonull key are all required ones.
  if (!AddFields("keylen", *d, a, 1, noNull, status)) return status;
  const qr::ClassInfo& keyClass =
      noNull ? qr::TqrNoNullCompKeyDescriptor::StaticClass() : qr::TqrCompKeyDescriptor::StaticClass();
  qr::TqrIndexDescriptor* index = d->GetIndicesDescriptor()->AddIndex("Key", 0, nullptr, &keyClass, "", 0);
  // The cast is not checked at run time. It relies on AddIndex having made the key descriptor from
  // keyClass, and on both classes chosen above being usable as TqrCompKeyDescriptor.
  auto* key = static_cast<qr::TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
  // The key refers to fields by index, so they must be in the dictionary first. They enter the key
  // in argument order.
  for (int32_t i = 0; i < d->GetFieldsDescriptor()->Count(); ++i) key->AddKeyField(i);
  std::printf("%d\n", key->GetKeyLength());
  return 0;
}

}  // namespace

// The table is built on the first call and kept, so the returned reference stays valid. Entries
// are positional: name, summary, example, arguments, help text, handler.
const std::vector<Command>& DictionaryCommands() {
  static const std::vector<Command> commands = {
      {"dict-sample", "a sample dictionary stream, written to standard output", "qrtool dict-sample all | qrtool dict-roundtrip -",
       "new|all|legacy",
       "  new     the default dictionary: empty, no fields, so it fails the dictionary's own\n"
       "          check (dict-dump prints the reason and exits 1)\n"
       "  all     every descriptor class, all field types, two files, nested tables; valid\n"
       "  legacy  a valid dictionary in the legacy form that programs below version 20000 read\n"
       "The stream is binary: redirect it to a file or pipe it into dict-dump.\n",
       DictSample},
      {"dict-dump", "the tree of a dictionary stream, then its check", "qrtool dict-sample all | qrtool dict-dump -",
       "FILE|-",
       "  FILE  a dictionary stream (at most 16 MiB), or - for standard input\n"
       "Prints one line per item, then `check: ok` or `check: reason`; a dictionary that fails\n"
       "its check exits 1. Names and texts from the stream are shown with control bytes as \\xNN.\n",
       DictDump},
      {"dict-roundtrip", "reads a dictionary stream, writes it again and compares",
       "qrtool dict-sample legacy | qrtool dict-roundtrip -", "FILE|-",
       "  FILE  a dictionary stream (at most 16 MiB), or - for standard input\n"
       "Prints equal= (the dictionaries read back are the same) and identical= (the bytes are);\n"
       "exits 1 when either differs, except for a legacy-form input, whose rewrite in this\n"
       "version's form differs by design (a form: line says so).\n",
       DictRoundTrip},
      {"layout", "field offsets and record lengths of a list of fields", "qrtool layout Boolean Int32 ShortString:10",
       "[--dict-version N] TYPE[:SIZE]...",
       "  --dict-version N  the dictionary version whose layout rules apply, 1..3 (default 3)\n"
       "  TYPE[:SIZE]       a field type name or ordinal (see fieldtype) and its size in\n"
       "                    units (characters, bytes, digits): 0..255 for\n"
       "                    ShortString, 0..64 for FmtBCD and BCD, else 0..65535\n",
       Layout},
      {"keylen", "the length of a composite key over a list of fields", "qrtool keylen comp Int32 ShortString:20",
       "comp|nonull TYPE[:SIZE]...",
       "  comp         a composite key whose fields may be null (a null flag per field)\n"
       "  nonull       a composite key of required fields, without null flags\n"
       "  TYPE[:SIZE]  the key's fields, as layout takes them\n",
       KeyLen},
  };
  return commands;
}

}  // namespace qrtool
