#pragma once
// `OfflineNative`: downloads of attachments into the offline area of the application data
// directory, deletion and statistics there, opening a stored document, and the reset of the
// attachment login. In headless runs every body answers from the offline fake after the same
// argument checks and path resolution.
//
// Functions, in table order:
//   startDownload(req)          async, no value    request checks, then the transfer
//   resetAttachmentSession()    async, no value
//   cancelDownload(downloadId)  async, boolean
//   deletePath(path)            async, boolean     the offline root itself allowed
//   storageStats(rootDir)       async, {fileCount, totalBytes}
//   openDocument(path, title)   async, boolean
//   onEvent(listener)           sync, stop handle  "progress", "completed", "failed", "cancelled"

#include "platform/framework/function_table.hpp"

namespace quillmere::offline {

framework::ClassEntry offline_class();

}  // namespace quillmere::offline
