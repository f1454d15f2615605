// The duplicate-content search: entries with equal contents are made to share the data of the
// first of their group, so that the data is recorded once.
#pragma once

#include <cstdint>

#include "tree/TreeTypes.h"

namespace kel {

// The worker. It frees itself when it ends; TCDFiles keeps its thread for joining.
class TSmartReferenceThread : public TObject {
 public:
  static void Create(TCDFiles& CDFiles_);

 private:
  explicit TSmartReferenceThread(TCDFiles& CDFiles_) : CDFiles(CDFiles_) {}
  void Execute();

  TCDFiles& CDFiles;
};

// Entries that take part: with a source file or a data callback, not empty, not a folder, not
// imported.
bool IsSmartReferenceCandidate(const TFileEntry& e);

// Starts the search with `onDone` as its completion handler; always true.
bool GenerateSmartReferences(TCDFiles& cd, const TSmartRefGenDoneEvent& onDone);

// Waits for a search still running (asking it to stop first when `abort` is set).
void EndSmartReferences(TCDFiles& cd, bool abort);

}  // namespace kel
