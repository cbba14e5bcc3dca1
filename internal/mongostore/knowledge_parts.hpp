#pragma once

// What the two halves of the knowledge store share: the stored form of a chunk, the chunk
// conditions and the commands vector search sends by default.

#include <memory>

#include "internal/knowledge/knowledge.hpp"
#include "internal/mongostore/knowledge_repo.hpp"
#include "internal/storage/bson.hpp"

namespace kuvo::mongostore {

knowledge::Chunk DecodeChunk(const storage::View& v);

// The project, document and tag conditions of a chunk filter, appended after the owner's.
void AppendChunkFilter(storage::Doc& filter, const knowledge::ChunkFilter& f);

// Search commands sent to the chunks collection, without the client's read and write concerns.
std::shared_ptr<SearchCommands> ChunkCommands(const storage::Collection& chunks);

}  // namespace kuvo::mongostore
