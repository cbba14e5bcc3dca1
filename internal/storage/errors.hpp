#pragma once

// The store error that callers outside the storage layer test for, kept free of the driver's
// headers so that testing for it costs them nothing.

#include "pkg/errors/errors.hpp"

namespace kuvo::storage {

// The cause of a store error when the database could not be reached at all: no server could be
// selected within the time-out, or the connection to it failed or broke. The operation did not
// happen, or did not finish; trying again later may succeed.
inline const Error ErrUnavailable = errors::New("storage: veritabanına ulaşılamıyor");

}  // namespace kuvo::storage
