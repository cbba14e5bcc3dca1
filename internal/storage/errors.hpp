#pragma once

// The store error that callers outside the storage layer test for, kept free of the driver's
// headers so that testing for it costs them nothing.

#include "pkg/errors/errors.hpp"

namespace kuvo::storage {

// The cause of a store error when the database could not be reached at all: no server could be
// selected within the time-out, or the connection to it failed or broke. The operation did not
// happen, or did not finish; trying again later may succeed.
inline const Error ErrUnavailable = errors::New("storage: veritabanına ulaşılamıyor");

// The cause of a store error when the command went to the database and no answer came back: the
// connection broke, or the reply did not come in time. The database may have carried the command
// out, and may still carry it out later (a write held on its way), so a write that failed with it
// is neither saved nor unsaved until it is found. Its own cause is ErrUnavailable.
inline const Error ErrNoReply =
    errors::WithCause("storage: komut gönderildi, yanıtı gelmedi", ErrUnavailable);

}  // namespace kuvo::storage
