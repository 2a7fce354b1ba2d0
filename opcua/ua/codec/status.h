/*
 * Named 32-bit status codes for a response header's service result or a DataValue's status, and
 * two tests of their severity. Severity lives in the top two bits: 00 is good, 01 is uncertain,
 * and 10 or 11 is bad, which is all that is_bad and is_good read. Every constant here leaves its
 * low 16 bits zero, and neither test looks at those bits. The list is not sorted by value, so its
 * position gives no hint of whether a new value is already taken.
 */
#pragma once
// The status codes the server uses.

#include <cstdint>

namespace orv::ua::status {

// Zero passes is_good and fails is_bad.
inline constexpr uint32_t Good = 0x00000000;
// A good code with nonzero upper bits. Because is_good looks only at bits 31 and 30, 0x002D0000
// still counts as good.
inline constexpr uint32_t GoodSubscriptionTransferred = 0x002D0000;
// Bit 30 alone fails both tests, so !is_bad(s) and is_good(s) disagree exactly on codes like this
// one.
inline constexpr uint32_t Uncertain = 0x40000000;
// Bit 31 alone is the bare severity with no specific code. Every Bad constant below also has bit
// 31 set, so each one passes is_bad.
inline constexpr uint32_t Bad = 0x80000000;
inline constexpr uint32_t BadUnexpectedError = 0x80010000;
inline constexpr uint32_t BadInternalError = 0x80020000;
inline constexpr uint32_t BadOutOfMemory = 0x80030000;
inline constexpr uint32_t BadResourceUnavailable = 0x80040000;
inline constexpr uint32_t BadCommunicationError = 0x80050000;
inline constexpr uint32_t BadEncodingError = 0x80060000;
inline constexpr uint32_t BadDecodingError = 0x80070000;
inline constexpr uint32_t BadEncodingLimitsExceeded = 0x80080000;
// These two values sit far above their neighbours (0x80B8 against 0x8008 and 0x8009), which shows
// that the order of the list carries no meaning.
inline constexpr uint32_t BadRequestTooLarge = 0x80B80000;
inline constexpr uint32_t BadResponseTooLarge = 0x80B90000;
inline constexpr uint32_t BadUnknownResponse = 0x80090000;
inline constexpr uint32_t BadTimeout = 0x800A0000;
inline constexpr uint32_t BadServiceUnsupported = 0x800B0000;
inline constexpr uint32_t BadShutdown = 0x800C0000;
inline constexpr uint32_t BadServerNotConnected = 0x800D0000;
inline constexpr uint32_t BadServerHalted = 0x800E0000;
inline constexpr uint32_t BadNothingToDo = 0x800F0000;
inline constexpr uint32_t BadTooManyOperations = 0x80100000;
inline constexpr uint32_t BadTooManyMonitoredItems = 0x80DB0000;
inline constexpr uint32_t BadDataTypeIdUnknown = 0x80110000;
inline constexpr uint32_t BadCertificateInvalid = 0x80120000;
inline constexpr uint32_t BadSecurityChecksFailed = 0x80130000;
inline constexpr uint32_t BadCertificateTimeInvalid = 0x80140000;
inline constexpr uint32_t BadCertificateUriInvalid = 0x80170000;
inline constexpr uint32_t BadCertificateUseNotAllowed = 0x80180000;
inline constexpr uint32_t BadCertificateUntrusted = 0x801A0000;
inline constexpr uint32_t BadUserAccessDenied = 0x801F0000;
inline constexpr uint32_t BadIdentityTokenInvalid = 0x80200000;
inline constexpr uint32_t BadIdentityTokenRejected = 0x80210000;
inline constexpr uint32_t BadSecureChannelIdInvalid = 0x80220000;
inline constexpr uint32_t BadInvalidTimestamp = 0x80230000;
inline constexpr uint32_t BadNonceInvalid = 0x80240000;
inline constexpr uint32_t BadSessionIdInvalid = 0x80250000;
inline constexpr uint32_t BadSessionClosed = 0x80260000;
inline constexpr uint32_t BadSessionNotActivated = 0x80270000;
inline constexpr uint32_t BadSubscriptionIdInvalid = 0x80280000;
inline constexpr uint32_t BadRequestHeaderInvalid = 0x802A0000;
inline constexpr uint32_t BadTimestampsToReturnInvalid = 0x802B0000;
inline constexpr uint32_t BadRequestCancelledByClient = 0x802C0000;
inline constexpr uint32_t BadNoCommunication = 0x80310000;
inline constexpr uint32_t BadWaitingForInitialData = 0x80320000;
inline constexpr uint32_t BadNodeIdInvalid = 0x80330000;
inline constexpr uint32_t BadNodeIdUnknown = 0x80340000;
inline constexpr uint32_t BadAttributeIdInvalid = 0x80350000;
inline constexpr uint32_t BadIndexRangeInvalid = 0x80360000;
inline constexpr uint32_t BadIndexRangeNoData = 0x80370000;
inline constexpr uint32_t BadDataEncodingInvalid = 0x80380000;
inline constexpr uint32_t BadDataEncodingUnsupported = 0x80390000;
inline constexpr uint32_t BadNotReadable = 0x803A0000;
inline constexpr uint32_t BadNotWritable = 0x803B0000;
inline constexpr uint32_t BadOutOfRange = 0x803C0000;
inline constexpr uint32_t BadNotSupported = 0x803D0000;
inline constexpr uint32_t BadNotFound = 0x803E0000;
inline constexpr uint32_t BadMonitoringModeInvalid = 0x80410000;
inline constexpr uint32_t BadMonitoredItemIdInvalid = 0x80420000;
inline constexpr uint32_t BadMonitoredItemFilterInvalid = 0x80430000;
inline constexpr uint32_t BadMonitoredItemFilterUnsupported = 0x80440000;
inline constexpr uint32_t BadFilterNotAllowed = 0x80450000;
inline constexpr uint32_t BadContinuationPointInvalid = 0x804A0000;
inline constexpr uint32_t BadNoContinuationPoints = 0x804B0000;
inline constexpr uint32_t BadReferenceTypeIdInvalid = 0x804C0000;
inline constexpr uint32_t BadBrowseDirectionInvalid = 0x804D0000;
inline constexpr uint32_t BadNodeNotInView = 0x804E0000;
inline constexpr uint32_t BadServerUriInvalid = 0x804F0000;
inline constexpr uint32_t BadSecurityModeRejected = 0x80540000;
inline constexpr uint32_t BadSecurityPolicyRejected = 0x80550000;
inline constexpr uint32_t BadTooManySessions = 0x80560000;
inline constexpr uint32_t BadUserSignatureInvalid = 0x80570000;
inline constexpr uint32_t BadApplicationSignatureInvalid = 0x80580000;
inline constexpr uint32_t BadNoValidCertificates = 0x80590000;
inline constexpr uint32_t BadRequestCancelledByRequest = 0x805A0000;
inline constexpr uint32_t BadParentNodeIdInvalid = 0x805B0000;
inline constexpr uint32_t BadNodeClassInvalid = 0x805F0000;
inline constexpr uint32_t BadBrowseNameInvalid = 0x80600000;
inline constexpr uint32_t BadTypeDefinitionInvalid = 0x80630000;
inline constexpr uint32_t BadNoMatch = 0x806F0000;
inline constexpr uint32_t BadMaxAgeInvalid = 0x80700000;
inline constexpr uint32_t BadHistoryOperationUnsupported = 0x80720000;
inline constexpr uint32_t BadWriteNotSupported = 0x80730000;
inline constexpr uint32_t BadTypeMismatch = 0x80740000;
inline constexpr uint32_t BadMethodInvalid = 0x80750000;
inline constexpr uint32_t BadTooManySubscriptions = 0x80770000;
inline constexpr uint32_t BadTooManyPublishRequests = 0x80780000;
inline constexpr uint32_t BadNoSubscription = 0x80790000;
inline constexpr uint32_t BadSequenceNumberUnknown = 0x807A0000;
inline constexpr uint32_t BadMessageNotAvailable = 0x807B0000;
inline constexpr uint32_t BadInsufficientClientProfile = 0x807C0000;
inline constexpr uint32_t BadTcpServerTooBusy = 0x807D0000;
inline constexpr uint32_t BadTcpMessageTypeInvalid = 0x807E0000;
inline constexpr uint32_t BadTcpSecureChannelUnknown = 0x807F0000;
inline constexpr uint32_t BadTcpMessageTooLarge = 0x80800000;
inline constexpr uint32_t BadTcpNotEnoughResources = 0x80810000;
inline constexpr uint32_t BadTcpInternalError = 0x80820000;
inline constexpr uint32_t BadTcpEndpointUrlInvalid = 0x80830000;
inline constexpr uint32_t BadRequestInterrupted = 0x80840000;
inline constexpr uint32_t BadRequestTimeout = 0x80850000;
inline constexpr uint32_t BadSecureChannelClosed = 0x80860000;
inline constexpr uint32_t BadSecureChannelTokenUnknown = 0x80870000;
inline constexpr uint32_t BadSequenceNumberInvalid = 0x80880000;
inline constexpr uint32_t BadProtocolVersionUnsupported = 0x80BE0000;
inline constexpr uint32_t BadConnectionClosed = 0x80AE0000;
inline constexpr uint32_t BadInvalidState = 0x80AF0000;
inline constexpr uint32_t BadDeadbandFilterInvalid = 0x808E0000;
inline constexpr uint32_t BadInvalidArgument = 0x80AB0000;
inline constexpr uint32_t BadTooManyArguments = 0x80E50000;
inline constexpr uint32_t BadSecurityModeInsufficient = 0x80E60000;
inline constexpr uint32_t BadNoDataAvailable = 0x80B10000;

inline constexpr uint32_t BadViewIdUnknown = 0x806B0000;
inline constexpr uint32_t BadViewTimestampInvalid = 0x80C90000;
inline constexpr uint32_t BadViewParameterMismatch = 0x80CA0000;
inline constexpr uint32_t BadViewVersionInvalid = 0x80CB0000;
inline constexpr uint32_t BadNotImplemented = 0x80400000;
inline constexpr uint32_t BadStructureMissing = 0x80460000;
inline constexpr uint32_t BadEventFilterInvalid = 0x80470000;
inline constexpr uint32_t BadContentFilterInvalid = 0x80480000;
inline constexpr uint32_t BadCertificateHostNameInvalid = 0x80160000;
inline constexpr uint32_t BadIndexRangeDataMismatch = 0x80EA0000;
inline constexpr uint32_t BadRequestNotAllowed = 0x80E40000;

// Tests bit 31 only, so every value from 0x80000000 to 0xFFFFFFFF is bad. Bad gives true, while
// Uncertain (0x40000000) and GoodSubscriptionTransferred (0x002D0000) give false.
inline bool is_bad(uint32_t s) {
  return (s & 0x80000000u) != 0;
}
// Both severity bits must be clear. 0x002D0000 & 0xC0000000 is 0, so that code is good. Uncertain
// leaves bit 30 set, and each Bad code leaves bit 31 set, so both fail.
inline bool is_good(uint32_t s) {
  return (s & 0xC0000000u) == 0;
}

}  // namespace orv::ua::status
