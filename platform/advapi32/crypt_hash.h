// CryptoAPI hashing of advapi32 (wincrypt.h) over OpenSSL: an ephemeral provider context and
// hash objects. Failures return FALSE and set the last error to the NTE_* value Windows uses.
#pragma once

#include "platform/win/types.h"

using HCRYPTPROV = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using ALG_ID = unsigned int;

inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_AES = 24;
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD CRYPT_NEWKEYSET = 0x8;
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x10;
inline constexpr DWORD CRYPT_MACHINE_KEYSET = 0x20;
inline constexpr DWORD CRYPT_SILENT = 0x40;

inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_SHA_256 = 0x800C;

inline constexpr DWORD HP_ALGID = 1;
inline constexpr DWORD HP_HASHVAL = 2;
inline constexpr DWORD HP_HASHSIZE = 4;

inline constexpr DWORD NTE_BAD_UID = 0x80090001;
inline constexpr DWORD NTE_BAD_HASH = 0x80090002;
inline constexpr DWORD NTE_BAD_KEY = 0x80090003;
inline constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
inline constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
inline constexpr DWORD NTE_EXISTS = 0x8009000F;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
inline constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017;
inline constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
inline constexpr DWORD NTE_PROV_DLL_NOT_FOUND = 0x8009001E;

// CryptAcquireContextW: only the default provider of PROV_RSA_FULL / PROV_RSA_AES exists (another
// type: NTE_PROV_TYPE_NOT_DEF; another provider name: NTE_KEYSET_NOT_DEF; unknown flag bits:
// NTE_BAD_FLAGS). Key containers are not kept: without CRYPT_VERIFYCONTEXT a container is
// missing (NTE_BAD_KEYSET) unless CRYPT_NEWKEYSET asks for a new one.
BOOL CryptAcquireContextW(HCRYPTPROV* provider,
                          LPCWSTR container,
                          LPCWSTR provider_name,
                          DWORD provider_type,
                          DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
// CryptCreateHash: CALG_SHA_256, CALG_SHA1, CALG_MD5; SHA-256 is missing before XP SP3
// (NTE_BAD_ALGID), as on those systems. A bad provider: NTE_BAD_UID.
BOOL CryptCreateHash(HCRYPTPROV provider,
                     ALG_ID algorithm,
                     HCRYPTKEY key,
                     DWORD flags,
                     HCRYPTHASH* hash);
// CryptHashData: after the value was read: NTE_BAD_HASH_STATE; a bad hash: NTE_BAD_HASH.
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
// CryptGetHashParam: HP_ALGID, HP_HASHSIZE, HP_HASHVAL (which finishes the hash). A null buffer
// gives the size; a short one ERROR_MORE_DATA (234) with the size needed.
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* data_length, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);
