// Record operations the application shares: key and number look-ups through
// a scratch table, the audit stamps ("DateAdded"/"AddedUser" of a new
// record, "LastModified"/"ModifiedUser" of a changed one) and copying a
// record field by field between two datasets.
//
// The scratch table belongs to this module; the data module binds it to the
// payroll database (DBAssignTableProps), and every look-up sets its table
// and index, opens it and closes it again on every path.
#pragma once

#include "client/qrdb.h"
#include "foundation/datetime.h"
#include "foundation/variant.h"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vx {

// Who is logged in: set by a successful login, emptied by log-off and when
// the utilities start.
struct LoginState {
  std::string LoginUserID;
  std::string LoginPassword;
  int LoginLevel = 0;
  int32_t LoginUserNo = 0;
  double LoginTime = 0;  // the moment of the last successful login
};
LoginState& Login();

class TDBUtil {
 public:
  // DBUtilCreate: the scratch table, and the login state emptied.
  TDBUtil();
  TDBUtil(const TDBUtil&) = delete;
  TDBUtil& operator=(const TDBUtil&) = delete;

  qr::qrOwned<qr::TqrTable> ScratchTable;
  // The time the stamps carry; the system's clock unless a test sets one.
  std::function<qr::TDateTime()> Clock;

  // True when the key values are in that index of the table's file.
  bool QRKeyExist(const qr::TqrTable& table, const std::string& indexName, const std::vector<qr::Variant>& keys);
  // The field's integer value in the last record in that index order; 0
  // for an empty table.
  int64_t QRLastNumber(const qr::TqrTable& table, const std::string& indexName, const std::string& fieldName);
  // The first number from the candidate up that no record of the index
  // (ordered by the field) holds.
  int64_t QRReUseNumbers(const qr::TqrTable& table, const std::string& indexName, int64_t candidate,
                         const std::string& fieldName);
  // QRReUseNumbers with the candidate current + 1 in the field "No", as
  // text; "" counts as "0".  Text that is not a number shows "Please enter
  // a valid number!" and ends with the silent abort.
  void NextVacantNoStr(const qr::TqrTable& table, const std::string& current, std::string& result,
                       const std::string& indexName);
  // The stamps of a new or changed record, each field only when the
  // dataset has it; nothing for a closed dataset.
  void SetAuditFields(qr::TDataSet& dataset, int32_t user, bool isNew);
  // Copies the source's non-null data fields into the same-named fields of
  // the target (edited when not yet), stamps it as new with the logged-in
  // user and posts it when asked; any error cancels the target's edit.
  void CopyRecord(qr::TDataSet& source, qr::TDataSet& target, bool post);
  void AppendRecordCopy(qr::TDataSet& source, qr::TDataSet& target, bool post);
  static bool DataSetIsEditing(const qr::TDataSet& dataset);

 private:
  // Points the scratch table at the table and index and opens it.
  void OpenScratch(const qr::TqrTable& table, const std::string& indexName);
};

}  // namespace vx
