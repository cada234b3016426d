// The request broker daemon.
#include "broker/mapsglbl.h"

namespace tnv {

// Every fatal path of the libraries ends here: agents first, then the
// listeners, then the process.
void terminate(int status) { broker_terminate(status); }

}  // namespace tnv

int main(int argc, char **argv) { tnv::broker_main(argc, argv); }
