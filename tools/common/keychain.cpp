#include "tools/common/keychain.hpp"

#include <unistd.h>

#include <optional>

#include "platform/base/hex.hpp"
#include "platform/mac/codesign/running_code.hpp"
#include "platform/mac/keychain/item_store.hpp"

namespace quillmere::tools {
namespace {

using mac::keychain::Access;
using mac::keychain::AclEntry;
using mac::keychain::Keychain;
using mac::keychain::KeychainItem;
using mac::keychain::TrustedApplication;
namespace kc = mac::keychain;

// Written once by keychain_initialize before any other call; never destroyed.
struct State {
  std::optional<Keychain> login_keychain;
  base::Bytes requirement_data;
  std::optional<TrustedApplication> runtime_identity;
};

State& state() {
  static State* s = new State();
  return *s;
}

bool selector_matches(std::uint16_t selector) {
  return (selector & PROMPT_SELECTOR) == PROMPT_SELECTOR ||
         (selector & PROMPT_SELECTOR_SWAPPED) == PROMPT_SELECTOR_SWAPPED;
}

Access our_access() {
  const TrustedApplication& self = *state().runtime_identity;
  Access access = Access::create(std::string(ACCESS_DESCRIPTION), {self});
  return access;
}

}  // namespace

OSStatus keychain_initialize() {
  // The store never prompts, and nothing here is linked weakly, so only the path, the open and
  // our own code identity can fail.
  auto store = kc::ItemStore::for_user();
  if (!store) {
    return store.error();
  }
  auto keychain = Keychain::open(store->file_path());
  if (!keychain) {
    return keychain.error();
  }
  auto anchor = base::hex_decode(QM_CODESIGN_ANCHOR_PUBLIC_KEY_HEX);
  if (!anchor) {
    return STATUS_CODE_UNSIGNED;
  }
  auto self = mac::codesign::running_code_identity(::getpid(), *anchor);
  if (!self) {
    return STATUS_CODE_UNSIGNED;
  }
  State& s = state();
  s.login_keychain = std::move(*keychain);
  s.requirement_data = mac::codesign::designated_requirement(*self).binary();
  s.runtime_identity = TrustedApplication{s.requirement_data};
  return kc::STATUS_SUCCESS;
}

OSStatus validate_acl(const KeychainItem& item) {
  auto access = item.copy_access();
  if (!access) {
    return access.error();
  }
  auto entries = access->entries_for(kc::AUTHORIZATION_DECRYPT);
  if (entries.size() != 1) {
    return kc::STATUS_AUTH_FAILED;
  }
  const AclEntry& entry = *entries.front();
  if (entry.applications.size() != 1 || !selector_matches(entry.prompt_selector) ||
      entry.applications.front().requirement != state().requirement_data) {
    return kc::STATUS_AUTH_FAILED;
  }
  return kc::STATUS_SUCCESS;
}

OSStatus keychain_read(std::string_view service, std::string_view account, base::Bytes& data_out) {
  if (!state().login_keychain) {
    return kc::STATUS_NO_SUCH_KEYCHAIN;
  }
  auto item = state().login_keychain->find_generic_password(service, account);
  if (!item) {
    return item.error();
  }
  if (OSStatus status = validate_acl(*item); status != kc::STATUS_SUCCESS) {
    return status;
  }
  auto data = item->copy_data();
  if (!data) {
    return data.error();
  }
  data_out = std::move(*data);
  return kc::STATUS_SUCCESS;
}

OSStatus keychain_write(std::string_view service, std::string_view account, base::ByteView data) {
  if (!state().login_keychain) {
    return kc::STATUS_NO_SUCH_KEYCHAIN;
  }
  const Keychain& keychain = *state().login_keychain;
  auto item = keychain.find_generic_password(service, account);
  if (item) {
    OSStatus status = validate_acl(*item);
    return status != kc::STATUS_SUCCESS ? status : item->modify_data(data);
  }
  if (item.error() != kc::STATUS_ITEM_NOT_FOUND) {
    return item.error();
  }
  Access access = our_access();
  auto entries = access.entries_for(kc::AUTHORIZATION_DECRYPT);
  if (entries.size() != 1) {
    return kc::STATUS_AUTH_FAILED;
  }
  *entries.front() = AclEntry{std::string(kc::AUTHORIZATION_DECRYPT),
                              {*state().runtime_identity},
                              std::string(ACCESS_DESCRIPTION),
                              PROMPT_SELECTOR};
  return keychain.create_generic_password(service, account, data, access);
}

OSStatus keychain_delete(std::string_view service, std::string_view account) {
  if (!state().login_keychain) {
    return kc::STATUS_NO_SUCH_KEYCHAIN;
  }
  auto item = state().login_keychain->find_generic_password(service, account);
  OSStatus status = item ? item->remove() : item.error();
  return status == kc::STATUS_ITEM_NOT_FOUND ? kc::STATUS_SUCCESS : status;
}

std::string keychain_status_message(OSStatus status) {
  switch (status) {
    case kc::STATUS_SUCCESS:
      return "no error";
    case kc::STATUS_UNIMPLEMENTED:
      return "function not implemented";
    case kc::STATUS_IO:
      return "I/O error";
    case kc::STATUS_PARAM:
      return "one or more parameters are not valid";
    case kc::STATUS_AUTH_FAILED:
      return "authorization failed";
    case kc::STATUS_NO_SUCH_KEYCHAIN:
      return "no such keychain";
    case kc::STATUS_INVALID_KEYCHAIN:
      return "the keychain is not valid";
    case kc::STATUS_DUPLICATE_ITEM:
      return "the item already exists";
    case kc::STATUS_ITEM_NOT_FOUND:
      return "the item could not be found";
    case kc::STATUS_INVALID_ITEM_REF:
      return "the item reference is not valid";
    case kc::STATUS_INTERACTION_NOT_ALLOWED:
      return "user interaction is not allowed";
    case STATUS_CODE_UNSIGNED:
      return "the code is not signed";
    default:
      return "";
  }
}

namespace testing {
const base::Bytes& requirement_data() {
  return state().requirement_data;
}
}  // namespace testing

}  // namespace quillmere::tools
