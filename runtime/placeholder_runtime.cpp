// The runtime module grows here.
namespace qiv::runtime {}
