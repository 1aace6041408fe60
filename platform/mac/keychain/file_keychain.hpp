#pragma once
// The file-keychain calls over the same item store: open a keychain file, find a generic
// password by service and account, read and replace its data, delete it, and read or attach its
// access object (entries per authorisation, each with a description, a prompt selector and a
// list of trusted applications named by their binary code requirement).
//
// An item added through the item calls (item_store.hpp) has an access without entries. The
// store never prompts, whatever the access says: deciding whether the caller is trusted is the
// caller's job, from the access it reads.
//
// Like the item calls, every call opens its own connection; any thread may call.

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/mac/keychain/status.hpp"

namespace mac::keychain {

// The item a reference names no longer exists.
inline constexpr OSStatus STATUS_INVALID_ITEM_REF = -25304;

inline constexpr std::string_view AUTHORIZATION_DECRYPT = "decrypt";

struct TrustedApplication {
  base::Bytes requirement;  // the application's designated requirement, binary form
  friend bool operator==(const TrustedApplication&, const TrustedApplication&) = default;
};

struct AclEntry {
  std::string authorization;
  std::vector<TrustedApplication> applications;
  std::string description;
  std::uint16_t prompt_selector = 0;
  friend bool operator==(const AclEntry&, const AclEntry&) = default;
};

struct Access {
  std::string description;
  std::vector<AclEntry> entries;

  // A new access whose one "decrypt" entry trusts `applications`, with the same description
  // and prompt selector 0.
  static Access create(std::string description, std::vector<TrustedApplication> applications);
  // The entries for `authorization`, in order.
  std::vector<AclEntry*> entries_for(std::string_view authorization);
  std::vector<const AclEntry*> entries_for(std::string_view authorization) const;

  friend bool operator==(const Access&, const Access&) = default;
};

class KeychainItem;

class Keychain {
 public:
  // The keychain file at the absolute `path`. Its directory must exist (STATUS_NO_SUCH_KEYCHAIN)
  // and passes the item store's checks; the file is made when missing.
  [[nodiscard]] static tl::expected<Keychain, OSStatus> open(std::string_view path);

  // STATUS_ITEM_NOT_FOUND when there is no such generic password.
  [[nodiscard]] tl::expected<KeychainItem, OSStatus> find_generic_password(
      std::string_view service, std::string_view account) const;

  // Adds a generic password, accessible when unlocked, with `access`; STATUS_DUPLICATE_ITEM
  // when one of that service and account exists.
  [[nodiscard]] OSStatus create_generic_password(std::string_view service, std::string_view account,
                                                 base::ByteView data, const Access& access) const;

 private:
  friend class KeychainItem;
  Keychain(std::string directory, std::string file_name)
      : directory_(std::move(directory)), file_name_(std::move(file_name)) {}
  std::string directory_;
  std::string file_name_;
};

// A reference to one item; its calls fail with STATUS_INVALID_ITEM_REF once the item is gone.
class KeychainItem {
 public:
  [[nodiscard]] tl::expected<Access, OSStatus> copy_access() const;
  [[nodiscard]] tl::expected<base::Bytes, OSStatus> copy_data() const;
  // Replaces the data; attributes and access stay as they are.
  [[nodiscard]] OSStatus modify_data(base::ByteView data) const;
  [[nodiscard]] OSStatus remove() const;

 private:
  friend class Keychain;
  KeychainItem(Keychain keychain, std::int64_t id) : keychain_(std::move(keychain)), id_(id) {}
  template <class Bind>
  static OSStatus change_item(const Keychain& keychain, std::int64_t id, const char* sql,
                              Bind&& bind);
  Keychain keychain_;
  std::int64_t id_;
};

}  // namespace mac::keychain
