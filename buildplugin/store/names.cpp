// The words of random instance names.
#include <array>
#include <string_view>

#include "base/rand.h"
#include "buildplugin/store/store.h"

namespace norvak::buildplugin::store {

namespace {

constexpr std::array<std::string_view, 108> kAdjectives = {
    "able", "agile", "amber", "ample", "ancient", "arctic", "ardent", "autumn", "azure", "balmy", "bold",
    "brave", "breezy", "bright", "brisk", "calm", "candid", "careful", "cheerful", "clever", "cosmic",
    "crisp", "curious", "dapper", "daring", "dazzling", "deft", "devoted", "diligent", "dreamy", "eager",
    "earnest", "easy", "elated", "elegant", "epic", "fair", "fearless", "festive", "fiery", "fluent", "fond",
    "frank", "gallant", "gentle", "gifted", "glad", "golden", "graceful", "grand", "hardy", "hearty",
    "helpful", "honest", "hopeful", "humble", "jolly", "jovial", "keen", "kind", "lively", "loyal", "lucid",
    "lucky", "marvelous", "mellow", "merry", "mighty", "modest", "nimble", "noble", "patient", "peaceful",
    "placid", "plucky", "polite", "proud", "quiet", "quirky", "radiant", "rapid", "ready", "relaxed",
    "serene", "sharp", "shiny", "silent", "sincere", "smooth", "snowy", "solid", "spry", "stoic", "sturdy",
    "sunny", "swift", "tender", "thrifty", "tidy", "tranquil", "trusty", "upbeat", "valiant", "vibrant",
    "vivid", "warm", "wise", "witty",
};

constexpr std::array<std::string_view, 236> kSurnames = {
    "acacia", "agate", "alder", "almond", "amethyst", "anchor", "anvil", "apricot", "aspen", "aster",
    "aurora", "avocet", "badger", "balsam", "bamboo", "barley", "basalt", "basil", "bay", "beacon", "beech",
    "beryl", "birch", "bison", "bittern", "blackbird", "bluebell", "boulder", "bramble", "brook", "buckeye",
    "bunting", "buttercup", "cactus", "canyon", "cardinal", "caribou", "cedar", "chalk", "chamois", "cherry",
    "chestnut", "chickadee", "cinder", "citrine", "clover", "cobalt", "comet", "condor", "coral", "cormorant",
    "cougar", "cowslip", "crane", "creek", "crocus", "cypress", "daisy", "delta", "dipper", "dogwood",
    "dolphin", "dove", "dune", "eagle", "egret", "elder", "elm", "ember", "emerald", "falcon", "fennel",
    "fern", "finch", "fir", "fjord", "flint", "foxglove", "garnet", "gazelle", "geyser", "ginger", "glacier",
    "granite", "grouse", "gull", "harbor", "hawk", "hazel", "heath", "heron", "hickory", "holly", "hornbeam",
    "ibis", "iris", "island", "ivy", "jackal", "jade", "jasmine", "jasper", "juniper", "kestrel",
    "kingfisher", "kite", "lagoon", "lapwing", "larch", "lark", "laurel", "lavender", "lemur", "lichen",
    "lilac", "linden", "lotus", "lupin", "lynx", "magnolia", "magpie", "mallard", "maple", "marble", "marten",
    "meadow", "merlin", "mesa", "mica", "mink", "mint", "moraine", "moss", "myrtle", "nettle", "newt",
    "nutmeg", "oak", "oasis", "obsidian", "ocelot", "olive", "onyx", "opal", "orchid", "oriole", "osprey",
    "otter", "owl", "panther", "pebble", "pelican", "peony", "pepper", "petrel", "pheasant", "pine", "plover",
    "poplar", "poppy", "prairie", "puffin", "quail", "quartz", "quince", "raven", "reed", "ridge", "robin",
    "rowan", "ruby", "saffron", "sage", "salmon", "sandpiper", "sapphire", "sequoia", "shale", "sparrow",
    "spruce", "starling", "stork", "summit", "swallow", "sycamore", "tamarack", "tansy", "teal", "tern",
    "thistle", "thrush", "thyme", "tiger", "topaz", "tulip", "tundra", "turquoise", "valley", "vervain",
    "violet", "vireo", "walnut", "warbler", "wheat", "willow", "wren", "yarrow", "yew", "zinnia", "acorn",
    "alpine", "arbor", "bracken", "briar", "canary", "cascade", "cirrus", "dahlia", "fiord", "gale", "grove",
    "hollow", "kelp", "lichee", "marsh", "nimbus", "orca", "quokka", "sorrel", "tapir", "heather", "hemlock",
    "indigo", "lantern", "mistral", "pollen",
};

// The one pair that is never handed out: it reads as an unkind remark.
constexpr std::string_view kRedrawAdjective = "humble";
constexpr std::string_view kRedrawSurname = "gull";

template <size_t N>
std::string_view pick(const std::array<std::string_view, N>& words) {
  return words[static_cast<size_t>(base::RandomInt63()) % N];
}

}  // namespace

std::string GetRandomName(int retry) {
  for (;;) {
    const std::string_view adjective = pick(kAdjectives);
    const std::string_view surname = pick(kSurnames);
    if (adjective == kRedrawAdjective && surname == kRedrawSurname) continue;
    std::string name = std::string(adjective) + "_" + std::string(surname);
    if (retry > 0) name.push_back(static_cast<char>('0' + base::RandomInt63() % 10));
    return name;
  }
}

}  // namespace norvak::buildplugin::store
