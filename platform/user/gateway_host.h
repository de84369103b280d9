// What the machine host needs of the gateway's kernel side to end a client's
// process while its calls may still run on the host's threads.
#pragma once

#include "gateway.h"

struct _KPROCESS;

namespace platform::gateway {

// While `ending`, every wait of the process's threads ends at once
// (STATUS_THREAD_IS_TERMINATING), as its threads' waits would on Windows; a
// pipe's too. false once the process has ended.
void EndProcessWaits(_KPROCESS* process, bool ending);

// Cancels every pending request of the process (what its end does first),
// so that calls waiting for them return.
void CancelProcessRequests(_KPROCESS* process);

}  // namespace platform::gateway
