// The download check for a system whose crypt32 does not stream a signed message: the received
// file is mapped and verified whole, as every download was before the streamed check, and its
// content is written from its place in the mapping.
#pragma once

#include "platform/windows.h"

class DownloadVerifier;

// Verifies the received file, open for reading in `received`, as one signed message
// (DownloadVerifier::VerifySignedMessage: signature and chain to the CA built into the program)
// and writes its content to `content`, which must still be empty. False after logging 1217 with
// the last error of the mapping or the check that failed (an empty file, or one beyond 4 GiB,
// cannot be checked whole), or 1216 with that of the write.
[[nodiscard]] bool VerifyWholeAndWriteContent(HANDLE received,
                                              DownloadVerifier& verifier,
                                              HANDLE content);
