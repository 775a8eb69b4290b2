/*
 * Logs an unconsumed pending-result failure as an error, with the failure's description.
 */
#include "ostrel/async/pending.hpp"

#include "ostrel/log/log.hpp"

namespace ostrel::detail {

void report_unhandled_failure(const Failure& failure)
{
    log::get_logger("ostrel.pending").error("Unhandled error in pending result:\n{}", failure.describe());
}

}  // namespace ostrel::detail
