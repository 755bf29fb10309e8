#include "platform/winhttp/trust_cache.h"

#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace glint::winhttp {
namespace {

struct FileIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  std::int64_t mtime_ns = -1;
  bool operator==(const FileIdentity&) const = default;
};

struct Cache {
  std::mutex mutex;
  FileIdentity identity;
  X509_STORE* store = nullptr;
};

Cache& TheCache() {
  static Cache* cache = new Cache();
  return *cache;
}

// A store as libcurl would have set it up from the file: its chain checks accept a trusted
// intermediate as an anchor and prefer trusted certificates.
X509_STORE* LoadStore(const std::string& path) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr)
    return nullptr;
  if (X509_STORE_load_file(store, path.c_str()) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return store;
}

}  // namespace

X509_STORE* AcquireTrustStore(const std::filesystem::path& bundle) {
  struct stat info {};
  if (::stat(bundle.c_str(), &info) != 0)
    return nullptr;
  FileIdentity identity{
      bundle.string(), info.st_dev, info.st_ino, info.st_size,
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mutex);
  if (cache.store == nullptr || !(cache.identity == identity)) {
    X509_STORE* fresh = LoadStore(identity.path);
    if (fresh == nullptr)
      return nullptr;
    X509_STORE_free(cache.store);  // requests still using it hold their own references
    cache.store = fresh;
    cache.identity = identity;
  }
  return X509_STORE_up_ref(cache.store) == 1 ? cache.store : nullptr;
}

}  // namespace glint::winhttp
