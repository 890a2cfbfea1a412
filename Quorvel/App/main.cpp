#include "Quorvel/App/HeadlessApplication.h"

int main(int argc, char** argv) {
    return Quorvel::HeadlessApplication::run(argc, argv);
}
