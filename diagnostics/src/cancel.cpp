/*
 * Defines the per-thread token pointer that CancelScope sets and poll_cancel reads.
 */
#include "diagnostics/cancel.hpp"

namespace diagnostics::detail {

constinit thread_local const CancelToken* current_token = nullptr;

}  // namespace diagnostics::detail
