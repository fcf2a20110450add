// Kept apart from the deployment itself, so that a program linking only that does
// not pull in the simulator.
#include "fakes/agent_deployment/agent_deployment.h"
#include "fakes/sim/simulator.h"
#include "fakes/vcd/fake_vcd.h"
#include "fakes/vesper/fake_vesper.h"

namespace quillmark::fakes {

AgentDeployment::Options AgentDeployment::Against(std::string binary, const FakeVcd& vcd, const FakeVesper& vesper) {
  Options options;
  options.binary = std::move(binary);
  options.vcd_address = vcd.BaseUrl();
  options.ca_file = vcd.CaFile();
  options.vcd_login = vcd.Login();
  options.vcd_password = vcd.Password();
  options.vesper_socket = vesper.SocketPath();
  return options;
}

AgentDeployment::Options AgentDeployment::Against(std::string binary, Simulator& sim) {
  Options options = Against(std::move(binary), sim.Vcd(), sim.Vesper());
  if (sim.TransportMode() == Simulator::Transport::kAmqp) {
    options.api = "xml";
    const Simulator::BrokerAccount broker = sim.Broker();
    options.rmq = Account{broker.user, broker.password};
  } else {
    options.api = "json";
  }
  return options;
}

}  // namespace quillmark::fakes
