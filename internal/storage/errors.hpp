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

// The cause of a store error when the command never left this process: no server could be
// selected, the connection could not be made, or the call was refused before it was sent (the
// sentinels below). A write that failed with it cannot have been carried out, and never will
// be. Its own cause is ErrUnavailable.
inline const Error ErrNotSent =
    errors::WithCause("storage: komut veritabanına gönderilmedi", ErrUnavailable);

// What a call gets when its caller's deadline leaves it no time to be sent and answered: the
// database did not answer within the time its caller had. Its cause is ErrNotSent.
inline const Error ErrNoTime =
    errors::WithCause("storage: isteğin süresi veritabanı çağrısına yetmedi", ErrNotSent);
// What a call gets once the connection was closed; nothing is sent.
inline const Error ErrClosed = errors::New("storage: bağlantı kapalı");

// The cause of a store error that is not about reaching the database: the database, or the
// driver, refused or failed the command for a reason of its own (a duplicate key, a document
// it will not take, a command it does not know).
inline const Error ErrRefused = errors::New("storage: veritabanı komutu yerine getirmedi");

// Whether err is a failure of the store, in the driver's or the database's own words, which
// name the database and its collections: a caller is told it in the house's words (Told), the
// log keeps the words.
inline bool Failed(const Error& err) {
  return errors::Is(err, ErrUnavailable) || errors::Is(err, ErrRefused) ||
         errors::Is(err, ErrClosed);
}
// The cause of a store error when a document holds a key the database cannot keep as it is (one
// that json::KeptKey refuses) or could not be built whole: it is not sent, and sending it again
// would change nothing.
inline const Error ErrUnkeptKey = errors::WithCause(
    "storage: belge veritabanının saklayamayacağı bir anahtar içeriyor", ErrRefused);
// What a call gets when it could not have a pooled connection, or its caller's turn, in time
// to finish within the store's time-out; its cause is ErrNotSent.
inline const Error ErrBusy = errors::WithCause(
    "storage: veritabanı çağrısı sırası gelmeden zaman aşımına uğradı", ErrNotSent);
// What a call gets while the database is held not answering; its cause is ErrNotSent.
inline const Error ErrNotAnswering = errors::WithCause(
    "storage: veritabanı yanıt vermiyor; yeniden yanıt verene dek çağrılar gönderilmiyor",
    ErrNotSent);

}  // namespace kuvo::storage
