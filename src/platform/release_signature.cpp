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
  decltype(&::CryptEncodeObjectEx) encode = Find<decltype(::CryptEncodeObjectEx)>("CryptEncodeObjectEx");
  decltype(&::CryptImportPublicKeyInfo) importPublicKey =
      Find<decltype(::CryptImportPublicKeyInfo)>("CryptImportPublicKeyInfo");

  bool Complete() const {
    return openToDecode && update && getParam && control && close && openStore && closeStore && subjectCertificate &&
           freeCertificate && decode && encode && importPublicKey;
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

// The one value of the signer's signed attribute `oid`, when it has exactly one such attribute with
// one value: of two, which one was signed is not ours to guess.
const CRYPT_ATTR_BLOB* OnlySignedValue(const CRYPT_ATTRIBUTES& attributes, const char* oid) {
  const CRYPT_ATTRIBUTE* found = nullptr;
  for (DWORD i = 0; i < attributes.cAttr; ++i) {
    if (std::strcmp(attributes.rgAttr[i].pszObjId, oid) != 0) continue;
    if (found != nullptr) return nullptr;
    found = &attributes.rgAttr[i];
  }
  return found != nullptr && found->cValue == 1 ? &found->rgValue[0] : nullptr;
}

// `value` decoded as `type` into the bytes CryptDecodeObjectEx fills in; empty when it does not decode.
std::vector<BYTE> Decoded(const Crypt32& crypt, const char* type, const CRYPT_ATTR_BLOB& value) {
  DWORD size = 0;
  if (!crypt.decode(kEncoding, type, value.pbData, value.cbData, 0, nullptr, nullptr, &size) || size == 0) return {};
  std::vector<BYTE> decoded(size);
  if (!crypt.decode(kEncoding, type, value.pbData, value.cbData, 0, nullptr, decoded.data(), &size)) return {};
  return decoded;
}

std::vector<BYTE> SignedMessageDigest(const Crypt32& crypt, const CRYPT_ATTRIBUTES& attributes) {
  const CRYPT_ATTR_BLOB* value = OnlySignedValue(attributes, szOID_PKCS_9_MESSAGE_DIGEST);
  if (value == nullptr) return {};
  const std::vector<BYTE> decoded = Decoded(crypt, X509_OCTET_STRING, *value);
  if (decoded.size() < sizeof(CRYPT_DATA_BLOB)) return {};
  const auto* octets = reinterpret_cast<const CRYPT_DATA_BLOB*>(decoded.data());
  return std::vector<BYTE>(octets->pbData, octets->pbData + octets->cbData);
}

// Either form of a CMS Time (UTCTime or GeneralizedTime).
std::optional<uint64_t> SignedSigningTime(const Crypt32& crypt, const CRYPT_ATTRIBUTES& attributes) {
  const CRYPT_ATTR_BLOB* value = OnlySignedValue(attributes, szOID_RSA_signingTime);
  if (value == nullptr) return std::nullopt;
  const std::vector<BYTE> decoded = Decoded(crypt, X509_CHOICE_OF_TIME, *value);
  if (decoded.size() < sizeof(FILETIME)) return std::nullopt;
  const auto* time = reinterpret_cast<const FILETIME*>(decoded.data());
  return (uint64_t{time->dwHighDateTime} << 32) | time->dwLowDateTime;
}

// The signer's RSA signature over the DER encoding of its signed attributes, checked with the
// public key of `certificate`: what crypt32 checks itself once it also has the content.
bool SignedAttributesVerify(const Crypt32& crypt, const CMSG_SIGNER_INFO& signer, const CERT_CONTEXT& certificate) {
  if (std::strcmp(signer.HashAlgorithm.pszObjId, szOID_NIST_sha256) != 0 || signer.EncryptedHash.cbData == 0)
    return false;
  DWORD size = 0;
  if (!crypt.encode(kEncoding, PKCS_ATTRIBUTES, &signer.AuthAttrs, 0, nullptr, nullptr, &size)) return false;
  std::vector<BYTE> encoded(size);
  if (!crypt.encode(kEncoding, PKCS_ATTRIBUTES, &signer.AuthAttrs, 0, nullptr, encoded.data(), &size)) return false;
  encoded.resize(size);
  HCRYPTPROV provider = 0;
  if (!::CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return false;
  HCRYPTKEY key = 0;
  HCRYPTHASH hash = 0;
  // CryptoAPI takes the signature's bytes least significant first, CMS carries them the other way.
  std::vector<BYTE> signature(signer.EncryptedHash.pbData, signer.EncryptedHash.pbData + signer.EncryptedHash.cbData);
  std::reverse(signature.begin(), signature.end());
  const bool verified =
      crypt.importPublicKey(provider, kEncoding, &certificate.pCertInfo->SubjectPublicKeyInfo, &key) &&
      ::CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash) &&
      ::CryptHashData(hash, encoded.data(), static_cast<DWORD>(encoded.size()), 0) &&
      ::CryptVerifySignatureW(hash, signature.data(), static_cast<DWORD>(signature.size()), key, nullptr, 0);
  if (hash != 0) ::CryptDestroyHash(hash);
  if (key != 0) ::CryptDestroyKey(key);
  ::CryptReleaseContext(provider, 0);
  return verified;
}

// The check of both kinds: with `content`, crypt32's and the message digest's; without, the kept
// signature's own.
DetachedSignature Verify(const std::string& signature, const std::string* content) {
  // crypt32 takes sizes as DWORD.
  if (signature.empty() || uint64_t{signature.size()} >> 32 != 0 ||
      (content != nullptr && uint64_t{content->size()} >> 32 != 0))
    return {};
  const Crypt32 crypt;
  if (!crypt.Complete()) return {};
  HCRYPTMSG message = crypt.openToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  if (message == nullptr) return {};
  struct MessageCloser {
    const Crypt32& crypt;
    HCRYPTMSG message;
    ~MessageCloser() { crypt.close(message); }
  } messageCloser{crypt, message};

  const std::string noContent;
  const std::string& detached = content != nullptr ? *content : noContent;
  if (!crypt.update(message, reinterpret_cast<const BYTE*>(signature.data()), static_cast<DWORD>(signature.size()),
                    TRUE) ||
      !crypt.update(message, reinterpret_cast<const BYTE*>(detached.data()), static_cast<DWORD>(detached.size()), TRUE))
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

  std::vector<BYTE> signerData = MessageParam(crypt, message, CMSG_SIGNER_INFO_PARAM, 0);
  if (signerData.size() < sizeof(CMSG_SIGNER_INFO)) return {};
  const auto& signer = *reinterpret_cast<const CMSG_SIGNER_INFO*>(signerData.data());
  const std::vector<BYTE> signedDigest = SignedMessageDigest(crypt, signer.AuthAttrs);
  if (content != nullptr) {
    if (!crypt.control(message, 0, CMSG_CTRL_VERIFY_SIGNATURE, certificate->pCertInfo)) return {};
    // Some crypt32 versions (Wine's among them) verify the signed attributes without comparing their
    // message digest with the detached content: a manifest changed after signing would pass.
    const std::optional<Sha256Digest> digest = Sha256Of(content->data(), content->size());
    if (!digest || signedDigest.size() != digest->size() ||
        !std::equal(signedDigest.begin(), signedDigest.end(), digest->begin()))
      return {};
  } else if (signedDigest.empty() || !SignedAttributesVerify(crypt, signer, *certificate)) {
    return {};
  }
  DetachedSignature verified;
  verified.signer.assign(certificate->pbCertEncoded, certificate->pbCertEncoded + certificate->cbCertEncoded);
  verified.signingTime = SignedSigningTime(crypt, signer.AuthAttrs);
  return verified;
}

}  // namespace

DetachedSignature VerifyDetachedSignature(const std::string& signature, const std::string& content) {
  return Verify(signature, &content);
}

DetachedSignature VerifyKeptSignature(const std::string& signature) { return Verify(signature, nullptr); }

std::vector<BYTE> DetachedSignerOf(const std::string& signature, const std::string& content) {
  return VerifyDetachedSignature(signature, content).signer;
}

}  // namespace platform
