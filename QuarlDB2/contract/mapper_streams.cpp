/*
 * Keeps one process-wide atomic pointer to the caller's function table, null until set; the table
 * is not copied.
 */
#include "contract/mapper_streams.h"
#include <atomic>

namespace qr {

namespace {
std::atomic<const TqrMapperStreams*> gMapperStreams{nullptr};
}  // namespace

void qrSetMapperStreams(const TqrMapperStreams* streams) { gMapperStreams.store(streams); }

const TqrMapperStreams* qrMapperStreams() { return gMapperStreams.load(); }

}  // namespace qr
