// A player program that never answers: it waits for ever. The tool tests
// put it in the place of the player to show that the tool still stops.
#include <unistd.h>

int main() {
    for (;;) {
        pause();
    }
}
