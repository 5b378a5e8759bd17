/*
 * Paints a report as a PDF in memory, replaces the writer's creation date by the given one, and
 * puts the file in place by writing a temporary file and renaming it. Paginate and DrawPage work
 * on the same writer, so measured and painted sizes agree. Changing the date may change its
 * length, so the PDF's byte offsets are corrected along with it.
 */
#include "payroll/report/report_pdf.h"

#include "payroll/report/report_layouts.h"
#include "foundation/datetime.h"
#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QHashFunctions>
#include <QtCore/QMarginsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QPageLayout>
#include <QtGui/QPageSize>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#if defined(QR_SANITIZED)
// The font configuration library under Qt keeps what it reads for the life
// of the process (nobody calls its clean-up): not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
// Without this the leak checker prints its suppression counts at exit, into
// the output that callers of qrtool compare.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace payroll {

namespace {

// Qt's own notices (a missing runtime folder, font lookups) are not the
// report's messages: only critical ones reach stderr.
void QuietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

// Writes all of `bytes` to `path` and syncs it.
bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    // A write may take only part of the data, so the loop resumes at `done`. A result of 0 counts
    // as failure, or the loop might never end.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // Synced before the caller renames, so the final name does not come to stand for data still
  // unwritten.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Skips blanks, then reads at most 15 digits, which keeps the value within range; `at` ends behind
// the last digit read. False when no digit is found.
bool ReadNumber(const std::string& text, size_t& at, long long& value) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\r' || text[at] == '\n')) ++at;
  const size_t start = at;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 15) value = value * 10 + (text[at++] - '0');
  return at > start;
}

}  // namespace

void EnsureReportApplication() {
  static std::once_flag once;
  std::call_once(once, [] {
    // An existing application keeps its platform, hash seed and message handler.
    if (QCoreApplication::instance()) return;  // the program's own
    // Needs no display, and must be set before the application is constructed; a platform chosen
    // by the user stands.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QHashSeed::setDeterministicGlobalSeed();
    qInstallMessageHandler(QuietQtMessages);
    // Static because QGuiApplication refers to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "payroll";
    static char* argv[] = {name, nullptr};
    // Lives as long as the process: Qt's font database hangs on it.
    static QGuiApplication* application = new QGuiApplication(argc, argv);
    (void)application;
  });
}

// Works on a copy and assigns it last, so on false `pdf` is unchanged.
bool SetPdfCreationDate(std::string& pdf, double createdAt) {
  int year, month, day, hour, minute, second, ms;
  try {
    qr::DecodeDate(createdAt, year, month, day);
    qr::DecodeTime(createdAt, hour, minute, second, ms);
  } catch (const std::exception&) {
    return false;
  }
  if (year < 1 || year > 9999) return false;
  char date[32];
  std::snprintf(date, sizeof date, "D:%04d%02d%02d%02d%02d%02d", year, month, day, hour, minute, second);

  const std::string key = "/CreationDate (";
  const size_t at = pdf.find(key);
  if (at == std::string::npos) return false;
  const size_t start = at + key.size(), end = pdf.find(')', start);
  if (end == std::string::npos) return false;
  // The cross-reference table: "xref", "0 N", N entries of 20 bytes
  // ("OOOOOOOOOO GGGGG n \n"), then the trailer and "startxref OFFSET".
  const size_t startxref = pdf.rfind("startxref");
  if (startxref == std::string::npos || startxref < end) return false;
  size_t p = startxref + 9;
  long long xref = 0, first = 0, count = 0;
  // Insists on a plain table lying behind the date; a PDF with a cross-reference stream is refused
  // here.
  if (!ReadNumber(pdf, p, xref) || xref < static_cast<long long>(end) || static_cast<size_t>(xref) + 4 > pdf.size() ||
      pdf.compare(static_cast<size_t>(xref), 4, "xref") != 0)
    return false;
  p = static_cast<size_t>(xref) + 4;
  if (!ReadNumber(pdf, p, first) || !ReadNumber(pdf, p, count) || first != 0) return false;
  while (p < pdf.size() && (pdf[p] == ' ' || pdf[p] == '\r' || pdf[p] == '\n')) ++p;
  const size_t entries = p;
  // Keeps the entry reads below inside the file.
  if (count < 0 || entries + static_cast<size_t>(count) * 20 > startxref) return false;

  std::string out = pdf.substr(0, start) + date + pdf.substr(end);
  // With an old value of 23 characters and the new one of 16, delta is -7, and everything behind
  // the date moves up by 7 bytes.
  const long long delta = static_cast<long long>(std::string(date).size()) - static_cast<long long>(end - start);
  for (long long i = 0; i < count; ++i) {
    const size_t entry = entries + static_cast<size_t>(i) * 20;
    size_t q = entry;
    long long offset = 0;
    // Catches entries that are not aligned: the ten digits must begin exactly at the entry.
    if (!ReadNumber(pdf, q, offset) || q != entry + 10) return false;
    // Free entries and objects before the date keep their offsets.
    if (pdf[entry + 17] != 'n' || offset <= static_cast<long long>(start)) continue;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%010lld", offset + delta);
    // The table itself has moved by delta too. Ten digits replace ten, so entries stay 20 bytes:
    // 0000000500 becomes 0000000493 for delta -7.
    out.replace(static_cast<size_t>(static_cast<long long>(entry) + delta), 10, digits, 10);
  }
  const size_t newStartxref = static_cast<size_t>(static_cast<long long>(startxref) + delta);
  size_t digitsAt = newStartxref + 9;
  while (digitsAt < out.size() && (out[digitsAt] == ' ' || out[digitsAt] == '\r' || out[digitsAt] == '\n')) ++digitsAt;
  size_t digitsEnd = digitsAt;
  while (digitsEnd < out.size() && out[digitsEnd] >= '0' && out[digitsEnd] <= '9') ++digitsEnd;
  // This number may change length, as no offset points behind it.
  out.replace(digitsAt, digitsEnd - digitsAt, std::to_string(xref + delta));
  pdf = std::move(out);
  return true;
}

int WriteReportPdf(ReportDocument& document, const std::string& file, double createdAt, Prompts& prompts) {
  const std::string& path = file.empty() ? document.ReportFileName : file;
  EnsureReportApplication();
  QByteArray bytes;
  int pages = 0;
  {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setTitle(QString::fromStdString(document.Name()));
    writer.setPageSize(QPageSize(QPageSize::A4));
    // The bands carry the report's margins themselves, so the page origin must be the paper's
    // corner.
    writer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
    pages = document.Paginate(writer);
    QPainter painter;
    // Zero pages is how a failed start reaches the error branch below.
    if (!painter.begin(&writer)) pages = 0;
    for (int page = 0; painter.isActive() && page < pages; ++page) {
      // The writer already begins on its first page.
      if (page > 0) writer.newPage();
      document.DrawPage(painter, page);
    }
    if (painter.isActive()) painter.end();
  }
  std::string pdf(bytes.constData(), static_cast<size_t>(bytes.size()));
  // A date the writer put elsewhere keeps the machine's clock: the file is
  // still sound, only not reproducible.
  (void)SetPdfCreationDate(pdf, createdAt);
  // Beside the target, so the rename stays on one file system and swaps in the complete file at
  // once.
  const std::string temporary = path + ".tmp";
  // The checks run left to right: without pages or a path nothing is written, and a file already
  // at `path` is kept on failure.
  if (pages == 0 || pdf.empty() || path.empty() || !WriteWholeFile(temporary, pdf) || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    prompts.ShowError("Cannot write to file " + path);
    return 0;
  }
  return pages;
}

int WriteReportPdf(const ReportContent& content, const std::string& path, Prompts& prompts) {
  ReportDocument document;
  LoadReport(document, content, prompts);
  return WriteReportPdf(document, path, content.CreatedAt, prompts);
}

}  // namespace payroll
