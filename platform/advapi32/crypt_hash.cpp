// Hashing behind CryptoAPI's handles. Provider and hash handles come from the kernel handle
// table, so a stale or foreign value is recognised rather than dereferenced.
#include "platform/advapi32/crypt_hash.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "platform/kernel32/call_helpers.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/handles.h"
#include "platform/machine/machine.h"
#include "platform/text.h"

namespace glint::platform {
namespace {

// CRYPT_VERIFYCONTEXT is four bits wide, so this mask lets a single one of them through, while
// CryptAcquireContextW asks for all four: 0x80000000 alone passes the flag check and then ends in
// NTE_BAD_KEYSET.
constexpr DWORD kKnownAcquireFlags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET |
                                     CRYPT_MACHINE_KEYSET | CRYPT_SILENT;

// Carries no state of its own; its type is what tells a provider handle from a hash handle at
// lookup.
class ProviderObject : public KernelObject {};

// Owns the OpenSSL context and frees it on destruction. Calls work on it through a shared_ptr, so
// a hash destroyed by another thread stays alive until the call using it returns.
class HashObject : public KernelObject {
 public:
  HashObject(ALG_ID algorithm, EVP_MD_CTX* context) : algorithm_(algorithm), context_(context) {}
  ~HashObject() override { EVP_MD_CTX_free(context_); }
  ALG_ID algorithm_;
  EVP_MD_CTX* context_;
  // Once true, `value_` holds the digest and CryptHashData refuses more input.
  bool finished_ = false;
  unsigned char value_[EVP_MAX_MD_SIZE] = {};
  unsigned int size_ = 0;
};

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// SHA-256 came to the default provider with XP SP3; 2000 never had it.
bool Sha256Available() {
  // An unset profile counts as Windows 10.0. Version 5.1 with service pack 2 gives false, with
  // service pack 3 true; 5.2 gives true whatever its service pack.
  long long major = machine::ProfileInt("windows", "major", 10);
  long long minor = machine::ProfileInt("windows", "minor", 0);
  long long service_pack = machine::ProfileInt("windows", "service_pack_major", 0);
  if (major < 5 || (major == 5 && minor == 0))
    return false;
  return !(major == 5 && minor == 1 && service_pack < 3);
}

// Null stands for an algorithm this machine does not offer, which CryptCreateHash turns into
// NTE_BAD_ALGID.
const EVP_MD* Digest(ALG_ID algorithm) {
  switch (algorithm) {
    case CALG_SHA_256:
      return Sha256Available() ? EVP_sha256() : nullptr;
    case CALG_SHA1:
      return EVP_sha1();
    case CALG_MD5:
      return EVP_md5();
    default:
      return nullptr;
  }
}

std::shared_ptr<HashObject> LookupHash(HCRYPTHASH hash) {
  return LookupHandleAs<HashObject>(reinterpret_cast<HANDLE>(hash));
}

// EVP_DigestFinal_ex may run only once on a context, so the flag makes later readings reuse the
// stored value.
bool Finish(HashObject& hash) {
  if (!hash.finished_) {
    if (EVP_DigestFinal_ex(hash.context_, hash.value_, &hash.size_) != 1)
      return false;
    hash.finished_ = true;
  }
  return true;
}

// Copies a parameter's bytes with the size-query and short-buffer rules of CryptGetHashParam.
BOOL CopyOut(const void* source, DWORD size, BYTE* data, DWORD* data_length) {
  if (!data) {
    *data_length = size;
    return TRUE;
  }
  // A 20-byte buffer for a SHA-256 value fails here with `*data_length` set to 32, and nothing is
  // written to the buffer.
  if (*data_length < size) {
    *data_length = size;
    return Fail(ERROR_MORE_DATA);
  }
  std::memcpy(data, source, size);
  *data_length = size;
  return TRUE;
}

}  // namespace
}  // namespace glint::platform

using namespace glint::platform;

BOOL CryptAcquireContextW(HCRYPTPROV* provider,
                          LPCWSTR container,
                          LPCWSTR provider_name,
                          DWORD provider_type,
                          DWORD flags) {
  if (FaultCall("CryptAcquireContextW"))
    return FALSE;
  if (!provider)
    return Fail(ERROR_INVALID_PARAMETER);
  if (flags & ~kKnownAcquireFlags)
    return Fail(NTE_BAD_FLAGS);
  if (provider_type != PROV_RSA_AES && provider_type != PROV_RSA_FULL)
    return Fail(NTE_PROV_TYPE_NOT_DEF);
  // Null and an empty string both select the default provider.
  if (provider_name && *provider_name)
    return Fail(NTE_KEYSET_NOT_DEF);  // only the default provider is installed
  (void)container;
  // No key container is ever kept: a verify-only context needs none, a new key set is
  // ephemeral, and any other request names a container that does not exist.
  if ((flags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT && !(flags & CRYPT_NEWKEYSET))
    return Fail(NTE_BAD_KEYSET);
  *provider = reinterpret_cast<HCRYPTPROV>(AllocateHandle(std::make_shared<ProviderObject>()));
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
  if (FaultCall("CryptReleaseContext"))
    return FALSE;
  HANDLE handle = reinterpret_cast<HANDLE>(provider);
  if (!LookupHandleAs<ProviderObject>(handle))
    return Fail(NTE_BAD_UID);
  if (flags != 0)
    return Fail(NTE_BAD_FLAGS);
  // Hash objects keep no reference to their provider, so those made from it remain usable after
  // this.
  ReleaseHandle(handle);
  return TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV provider,
                     ALG_ID algorithm,
                     HCRYPTKEY key,
                     DWORD flags,
                     HCRYPTHASH* hash) {
  if (FaultCall("CryptCreateHash"))
    return FALSE;
  if (!LookupHandleAs<ProviderObject>(reinterpret_cast<HANDLE>(provider)))
    return Fail(NTE_BAD_UID);
  if (!hash)
    return Fail(ERROR_INVALID_PARAMETER);
  if (flags != 0)
    return Fail(NTE_BAD_FLAGS);
  const EVP_MD* digest = Digest(algorithm);
  if (!digest)
    return Fail(NTE_BAD_ALGID);
  // Tested after the algorithm, so an unsupported algorithm given with a key reports
  // NTE_BAD_ALGID.
  if (key != 0)
    return Fail(NTE_BAD_KEY);  // plain hashes take no key
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context || EVP_DigestInit_ex(context, digest, nullptr) != 1) {
    // Freeing a null context does nothing, so one path serves both a failed allocation and a
    // failed initialisation.
    EVP_MD_CTX_free(context);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  *hash = reinterpret_cast<HCRYPTHASH>(
      AllocateHandle(std::make_shared<HashObject>(algorithm, context)));
  return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
  if (FaultCall("CryptHashData"))
    return FALSE;
  auto object = LookupHash(hash);
  if (!object)
    return Fail(NTE_BAD_HASH);
  if (flags != 0)
    return Fail(NTE_BAD_FLAGS);
  if (object->finished_)
    return Fail(NTE_BAD_HASH_STATE);
  // A null pointer with length 0 is accepted and leaves the hash as it was.
  if (length > 0 && !data)
    return Fail(ERROR_NOACCESS);
  if (EVP_DigestUpdate(object->context_, data, length) != 1)
    return Fail(NTE_BAD_HASH);
  return TRUE;
}

BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* data_length, DWORD flags) {
  if (FaultCall("CryptGetHashParam"))
    return FALSE;
  auto object = LookupHash(hash);
  if (!object)
    return Fail(NTE_BAD_HASH);
  if (flags != 0)
    return Fail(NTE_BAD_FLAGS);
  if (!data_length)
    return Fail(ERROR_INVALID_PARAMETER);
  switch (param) {
    case HP_ALGID: {
      DWORD algorithm = object->algorithm_;
      return CopyOut(&algorithm, sizeof(algorithm), data, data_length);
    }
    case HP_HASHSIZE: {
      // The size comes from the chosen digest, not from a finished value, so asking for it leaves
      // the hash open: 16 for MD5, 20 for SHA-1, 32 for SHA-256.
      DWORD size = static_cast<DWORD>(EVP_MD_CTX_get_size(object->context_));
      return CopyOut(&size, sizeof(size), data, data_length);
    }
    case HP_HASHVAL: {
      DWORD size = static_cast<DWORD>(EVP_MD_CTX_get_size(object->context_));
      // Finishes only when the copy below will succeed. A size query or a short buffer leaves the
      // hash open, so the caller may still add data; in those cases CopyOut does not read
      // `value_`.
      if (data && *data_length >= size && !Finish(*object))
        return Fail(NTE_BAD_HASH);
      return CopyOut(object->value_, size, data, data_length);
    }
    default:
      return Fail(NTE_BAD_TYPE);
  }
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
  if (FaultCall("CryptDestroyHash"))
    return FALSE;
  HANDLE handle = reinterpret_cast<HANDLE>(hash);
  if (!LookupHandleAs<HashObject>(handle))
    return Fail(NTE_BAD_HASH);
  // The OpenSSL context is freed by the object's destructor, when the last shared_ptr to it goes.
  ReleaseHandle(handle);
  return TRUE;
}
