#pragma once
// Fixed inputs of the encrypted link and what they must give: the same values
// for every implementation of the link (engine, console, mapping links), so
// that a change of the cipher, the key order or the proof shows here.
#include <string>

namespace linkgolden {

inline const std::string kChallenge = "1234567890";
inline const std::string kUser = "Administrator";
inline const std::string kPassword = "secret";
// HexText(MD5(challenge, password)).
inline const std::string kProof = "e9b7ae6c91f6694cfc36d893733b1f7c";
// With password "b" two digest bytes are below 16 and each gives one digit.
inline const std::string kShortProof = "2cd14fa688a296b16fbcd07c6ec18e";
// MD5(challenge, user, password): the client's send key.
inline const std::string kClientSendKey = "ba90f9f8702c7d28117a85bc7352151b";
// The first eight keystream bytes of each direction.
inline const std::string kClientSendStream = "557652c9b7ca429b";
inline const std::string kServerSendStream = "cc6fe940bfb4dfdc";

}  // namespace linkgolden
