#include "platform/release_signature.h"

#include "platform/elevation.h"
#include "platform/handles.h"
#include "platform/sha256.h"

#include <wincrypt.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace platform {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// crypt32 is loaded only by a signed updater, from the system folder, when it reads a manifest.
struct Crypt32 {
  UniqueModule module{LoadSystemLibrary(L"crypt32.dll")};
  template <typename Fn>
  Fn* Find(const char* name) const {
    return module.IsValid() ? reinterpret_cast<Fn*>(reinterpret_cast<void*>(::GetProcAddress(module.Get(), name)))
                            : nullptr;
  }
  decltype(&::CryptMsgOpenToDecode) openToDecode = Find<decltype(::CryptMsgOpenToDecode)>("CryptMsgOpenToDecode");
  decltype(&::CryptMsgUpdate) update = Find<decltype(::CryptMsgUpdate)>("CryptMsgUpdate");
  decltype(&::CryptMsgGetParam) getParam = Find<decltype(::CryptMsgGetParam)>("CryptMsgGetParam");
  decltype(&::CryptMsgControl) control = Find<decltype(::CryptMsgControl)>("CryptMsgControl");
  decltype(&::CryptMsgClose) close = Find<decltype(::CryptMsgClose)>("CryptMsgClose");
  decltype(&::CertOpenStore) openStore = Find<decltype(::CertOpenStore)>("CertOpenStore");
  decltype(&::CertCloseStore) closeStore = Find<decltype(::CertCloseStore)>("CertCloseStore");
  decltype(&::CertGetSubjectCertificateFromStore) subjectCertificate =
      Find<decltype(::CertGetSubjectCertificateFromStore)>("CertGetSubjectCertificateFromStore");
  decltype(&::CertFreeCertificateContext) freeCertificate =
      Find<decltype(::CertFreeCertificateContext)>("CertFreeCertificateContext");
  decltype(&::CryptDecodeObjectEx) decode = Find<decltype(::CryptDecodeObjectEx)>("CryptDecodeObjectEx");

  bool Complete() const {
    return openToDecode && update && getParam && control && close && openStore && closeStore && subjectCertificate &&
           freeCertificate && decode;
  }
};

// A parameter of the message as the bytes CryptMsgGetParam fills in; empty when it has none.
std::vector<BYTE> MessageParam(const Crypt32& crypt, HCRYPTMSG message, DWORD type, DWORD index) {
  DWORD size = 0;
  if (!crypt.getParam(message, type, index, nullptr, &size) || size == 0) return {};
  std::vector<BYTE> data(size);
  if (!crypt.getParam(message, type, index, data.data(), &size)) return {};
  data.resize(size);
  return data;
}

// The signer's messageDigest attribute, when it has exactly one and it decodes as an octet string.
std::vector<BYTE> SignedMessageDigest(const Crypt32& crypt, HCRYPTMSG message) {
  std::vector<BYTE> attributesData = MessageParam(crypt, message, CMSG_SIGNER_AUTH_ATTR_PARAM, 0);
  if (attributesData.size() < sizeof(CRYPT_ATTRIBUTES)) return {};
  const auto* attributes = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attributesData.data());
  const CRYPT_ATTRIBUTE* digestAttribute = nullptr;
  for (DWORD i = 0; i < attributes->cAttr; ++i) {
    if (std::strcmp(attributes->rgAttr[i].pszObjId, szOID_PKCS_9_MESSAGE_DIGEST) != 0) continue;
    if (digestAttribute != nullptr) return {};  // two digests: which one was signed is not ours to guess
    digestAttribute = &attributes->rgAttr[i];
  }
  if (digestAttribute == nullptr || digestAttribute->cValue != 1) return {};
  const CRYPT_ATTR_BLOB& value = digestAttribute->rgValue[0];
  DWORD size = 0;
  if (!crypt.decode(kEncoding, X509_OCTET_STRING, value.pbData, value.cbData, 0, nullptr, nullptr, &size)) return {};
  std::vector<BYTE> decoded(size);
  if (!crypt.decode(kEncoding, X509_OCTET_STRING, value.pbData, value.cbData, 0, nullptr, decoded.data(), &size))
    return {};
  const auto* octets = reinterpret_cast<const CRYPT_DATA_BLOB*>(decoded.data());
  return std::vector<BYTE>(octets->pbData, octets->pbData + octets->cbData);
}

}  // namespace

std::vector<BYTE> DetachedSignerOf(const std::string& signature, const std::string& content) {
  // crypt32 takes sizes as DWORD.
  if (signature.empty() || uint64_t{signature.size()} >> 32 != 0 || uint64_t{content.size()} >> 32 != 0) return {};
  const Crypt32 crypt;
  if (!crypt.Complete()) return {};
  HCRYPTMSG message = crypt.openToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  if (message == nullptr) return {};
  struct MessageCloser {
    const Crypt32& crypt;
    HCRYPTMSG message;
    ~MessageCloser() { crypt.close(message); }
  } messageCloser{crypt, message};

  if (!crypt.update(message, reinterpret_cast<const BYTE*>(signature.data()), static_cast<DWORD>(signature.size()),
                    TRUE) ||
      !crypt.update(message, reinterpret_cast<const BYTE*>(content.data()), static_cast<DWORD>(content.size()), TRUE))
    return {};
  const std::vector<BYTE> countData = MessageParam(crypt, message, CMSG_SIGNER_COUNT_PARAM, 0);
  if (countData.size() != sizeof(DWORD) || *reinterpret_cast<const DWORD*>(countData.data()) != 1) return {};

  // The signer's certificate must travel in the message: the caller compares it with its own.
  std::vector<BYTE> signerInfo = MessageParam(crypt, message, CMSG_SIGNER_CERT_INFO_PARAM, 0);
  if (signerInfo.size() < sizeof(CERT_INFO)) return {};
  HCERTSTORE store = crypt.openStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, message);
  if (store == nullptr) return {};
  struct StoreCloser {
    const Crypt32& crypt;
    HCERTSTORE store;
    ~StoreCloser() { crypt.closeStore(store, 0); }
  } storeCloser{crypt, store};
  const CERT_CONTEXT* certificate =
      crypt.subjectCertificate(store, kEncoding, reinterpret_cast<CERT_INFO*>(signerInfo.data()));
  if (certificate == nullptr) return {};
  struct CertificateFreer {
    const Crypt32& crypt;
    const CERT_CONTEXT* certificate;
    ~CertificateFreer() { crypt.freeCertificate(certificate); }
  } certificateFreer{crypt, certificate};

  if (!crypt.control(message, 0, CMSG_CTRL_VERIFY_SIGNATURE, certificate->pCertInfo)) return {};
  // Some crypt32 versions (Wine's among them) verify the signed attributes without comparing their
  // message digest with the detached content: a manifest changed after signing would pass.
  const std::optional<Sha256Digest> digest = Sha256Of(content.data(), content.size());
  const std::vector<BYTE> signedDigest = SignedMessageDigest(crypt, message);
  if (!digest || signedDigest.size() != digest->size() ||
      !std::equal(signedDigest.begin(), signedDigest.end(), digest->begin()))
    return {};
  return std::vector<BYTE>(certificate->pbCertEncoded, certificate->pbCertEncoded + certificate->cbCertEncoded);
}

}  // namespace platform
