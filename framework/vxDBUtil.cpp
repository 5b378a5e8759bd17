/*
 * Helpers for looking up and numbering records and for copying them between datasets. The lookups
 * share one scratch table, reopened on the caller's table name and an index for each call and
 * closed again even on an exception, so the caller's own cursor stays where it is. Record copies
 * are stamped with the user number from the process-wide login state and the time from Clock.
 */
#include "framework/vxDBUtil.h"

#include "dictionary/rule_cursor.h"
#include "foundation/platform_exceptions.h"
#include "framework/vxPrompts.h"
#include <cerrno>
#include <cstdlib>

namespace vx {

LoginState& Login() {
  static LoginState state;
  return state;
}

TDBUtil::TDBUtil() : ScratchTable(qr::create<qr::TqrTable>(nullptr)), Clock(qr::qrSystemNow) {
  ScratchTable->SetName("qrScratchTable");
  Login().LoginUserID.clear();
  Login().LoginPassword.clear();
  Login().LoginLevel = 0;
}

// Closed first because the scratch table may still be open on another table. Only the name and
// password come from the caller's table, so its database must be set beforehand.
void TDBUtil::OpenScratch(const qr::TqrTable& table, const std::string& indexName) {
  ScratchTable->Close();
  ScratchTable->SetIndexName(indexName);
  ScratchTable->SetTableName(table.TableName());
  ScratchTable->SetPassword(table.Password());
  ScratchTable->Open();
}

bool TDBUtil::QRKeyExist(const qr::TqrTable& table, const std::string& indexName,
                         const std::vector<qr::Variant>& keys) {
  OpenScratch(table, indexName);
  bool found = false;
  try {
    found = ScratchTable->FindKey(keys);
  } catch (...) {
    ScratchTable->Close();
    throw;
  }
  ScratchTable->Close();
  return found;
}

int64_t TDBUtil::QRLastNumber(const qr::TqrTable& table, const std::string& indexName, const std::string& fieldName) {
  OpenScratch(table, indexName);
  int64_t last = 0;
  try {
    ScratchTable->Last();
    // Both ends at once means an empty table, which gives 0. Otherwise this is the last record in
    // index order, the highest number only if the index ascends by this field.
    if (!(ScratchTable->Bof() && ScratchTable->Eof())) last = ScratchTable->FieldByName(fieldName)->AsInteger();
  } catch (...) {
    ScratchTable->Close();
    throw;
  }
  ScratchTable->Close();
  return last;
}

// Needs an index ascending by the field. With 1, 2, 3, 5 stored and candidate 1, the walk stops at
// 5 and gives 4; when the first record does not hold the candidate, the candidate comes back
// unchanged.
int64_t TDBUtil::QRReUseNumbers(const qr::TqrTable& table, const std::string& indexName, int64_t candidate,
                                const std::string& fieldName) {
  OpenScratch(table, indexName);
  int64_t result = candidate;
  try {
    ScratchTable->First();
    if (!ScratchTable->Eof()) {
      qr::TField* field = ScratchTable->FieldByName(fieldName);
      int64_t previous = field->AsInteger();
      if (previous == candidate) {
        // Walk the run candidate, candidate + 1, ... to its first gap.
        for (;;) {
          ScratchTable->Next();
          if (ScratchTable->Eof()) break;
          const int64_t value = field->AsInteger();
          if (value != previous + 1) break;
          previous = value;
        }
        result = previous + 1;
      }
    }
  } catch (...) {
    ScratchTable->Close();
    throw;
  }
  ScratchTable->Close();
  return result;
}

void TDBUtil::NextVacantNoStr(const qr::TqrTable& table, const std::string& current, std::string& result,
                              const std::string& indexName) {
  const std::string text = current.empty() ? "0" : current;
  // strtoll sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // number. The end check refuses trailing characters: "12a" fails, while empty text counts as 0
  // and asks for candidate 1.
  errno = 0;
  char* end = nullptr;
  const long long number = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size() || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) {
    Prompts().ShowErrorDlg("Please enter a valid number!");
    throw qr::EAbort("Operation aborted");
  }
  result = std::to_string(QRReUseNumbers(table, indexName, number + 1, "No"));
}

void TDBUtil::SetAuditFields(qr::TDataSet& dataset, int32_t user, bool isNew) {
  if (!dataset.Active()) return;
  const qr::TDateTime now = Clock ? Clock() : qr::qrSystemNow();
  qr::TField* when = dataset.FindField(isNew ? "DateAdded" : "LastModified");
  qr::TField* who = dataset.FindField(isNew ? "AddedUser" : "ModifiedUser");
  // A dataset without the audit fields is accepted; each one is stamped only if it exists.
  if (when) when->SetAsVariant(qr::Variant::FromDateTime(now));
  if (who) who->SetAsInteger(static_cast<uint8_t>(user));
}

void TDBUtil::CopyRecord(qr::TDataSet& source, qr::TDataSet& target, bool post) {
  try {
    // A target already in insert state is left so, which lets AppendRecordCopy fill its new record
    // through this method.
    if (!DataSetIsEditing(target)) target.Edit();
    for (int32_t i = 0; i < source.FieldCount(); ++i) {
      qr::TField& f = *source.Fields(i);
      // Null source fields are skipped, so the target keeps whatever it held there.
      if (f.FieldKind != qr::fkData || f.IsNull()) continue;
      qr::TField* t = target.FindField(f.FieldName);
      if (!t) continue;
      try {
        t->SetAsVariant(f.AsVariant());
      } catch (const std::exception&) {
        Prompts().ShowErrorDlg("Error copying field no " + std::to_string(i) + " name: " + f.FieldName + " in " +
                               std::string(source.Name()));
        throw;
      }
    }
    // Stamped after the loop, or the source's own DateAdded and AddedUser would overwrite the new
    // values.
    SetAuditFields(target, Login().LoginUserNo, true);
    if (post) target.Post();
  } catch (...) {
    // Also reached when Post fails; the cancel drops the edit even if the caller had begun it.
    if (DataSetIsEditing(target)) target.Cancel();
    throw;
  }
}

void TDBUtil::AppendRecordCopy(qr::TDataSet& source, qr::TDataSet& target, bool post) {
  target.Append();
  CopyRecord(source, target, post);
}

bool TDBUtil::DataSetIsEditing(const qr::TDataSet& dataset) {
  return dataset.State() == qr::dsEdit || dataset.State() == qr::dsInsert;
}

}  // namespace vx
