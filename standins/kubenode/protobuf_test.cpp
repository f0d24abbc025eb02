/*
 * Feeds ProtobufToJSON a Deployment and a Service in binary form and compares the results with the
 * expected JSON, then checks that malformed input gives an error.
 */
#include "standins/kubenode/protobuf.h"

#include <gtest/gtest.h>

#include "base/json_any.h"

namespace norvak::standins::kubenode {
namespace {

using base::json::Any;

// The fuzz target's two seeds: what kubectl's create deployment and expose send, in short.
const std::string kDeployment(
    "\x6b\x38\x73\x00\x0a\x15\x0a\x07\x61\x70\x70\x73\x2f\x76\x31\x12\x0a\x44\x65\x70\x6c\x6f\x79\x6d"
    "\x65\x6e\x74\x12\x6b\x0a\x11\x0a\x03\x77\x65\x62\x5a\x0a\x0a\x03\x61\x70\x70\x12\x03\x77\x65\x62"
    "\x12\x54\x08\x02\x12\x0c\x0a\x0a\x0a\x03\x61\x70\x70\x12\x03\x77\x65\x62\x1a\x42\x0a\x0c\x5a\x0a"
    "\x0a\x03\x61\x70\x70\x12\x03\x77\x65\x62\x12\x32\x12\x28\x0a\x03\x77\x65\x62\x12\x07\x62\x75\x73"
    "\x79\x62\x6f\x78\x1a\x02\x73\x68\x22\x02\x2d\x63\x32\x08\x18\x90\x3f\x22\x03\x54\x43\x50\x3a\x06"
    "\x0a\x01\x41\x12\x01\x31\x1a\x06\x41\x6c\x77\x61\x79\x73\x1a\x00\x1a\x00\x22\x00",
    140);
// The explicit length is needed because the bytes contain zeros, and a string made from the
// literal alone would stop after three bytes. It has to be changed along with the bytes.
const std::string kService(
    "\x6b\x38\x73\x00\x0a\x0d\x0a\x02\x76\x31\x12\x07\x53\x65\x72\x76\x69\x63\x65\x12\x33\x0a\x05\x0a"
    "\x03\x77\x65\x62\x12\x2a\x0a\x0e\x12\x03\x54\x43\x50\x18\x50\x22\x05\x08\x00\x10\x90\x3f\x12\x0a"
    "\x0a\x03\x61\x70\x70\x12\x03\x77\x65\x62\x22\x0c\x4c\x6f\x61\x64\x42\x61\x6c\x61\x6e\x63\x65\x72",
    72);

TEST(ProtobufTest, ReadsTheObjectsKubectlCreates) {
  auto d = ProtobufToJSON(kDeployment);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // Both sides are parsed, so key order and spacing do not matter. Fields that were not sent must
  // have no key: the port is expected without a name.
  EXPECT_EQ(Any::parse(*d), Any::parse(R"({"kind":"Deployment","apiVersion":"apps/v1",
    "metadata":{"name":"web","labels":{"app":"web"}},
    "spec":{"replicas":2,"selector":{"matchLabels":{"app":"web"}},
      "template":{"metadata":{"labels":{"app":"web"}},"spec":{"restartPolicy":"Always","containers":[
        {"name":"web","image":"busybox","command":["sh"],"args":["-c"],
         "ports":[{"containerPort":8080,"protocol":"TCP"}],"env":[{"name":"A","value":"1"}]}]}}}})"));
  auto s = ProtobufToJSON(kService);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The target port must come out as the plain number 8080, not as an object or a text.
  EXPECT_EQ(Any::parse(*s)["spec"], Any::parse(R"({"type":"LoadBalancer","selector":{"app":"web"},
    "ports":[{"protocol":"TCP","port":80,"targetPort":8080}]})"));

  const std::string whole = kDeployment;
  // One input lacks the prefix, one is cut inside a field, and one announces five bytes and then
  // ends. A cut on a field boundary would not do, as it can read as a shorter valid message.
  for (const auto& bad : {std::string("{}"), whole.substr(0, whole.size() - 3), std::string("k8s\0\x0a\x05", 6)}) {
    EXPECT_FALSE(ProtobufToJSON(bad).ok()) << Any(bad).dump();
  }
}

}  // namespace
}  // namespace norvak::standins::kubenode
