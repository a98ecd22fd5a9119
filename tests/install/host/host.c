/* A host program outside the project's tree, built against an installed
 * morvanteportio: it reads both channels once and says which release of the
 * header it was built with. */
#include <morvanteportio.h>

#include <stdio.h>

int main(void) {
    printf("header %d.%d.%d\n", MORVANTEPORTIO_VERSION_MAJOR, MORVANTEPORTIO_VERSION_MINOR,
           MORVANTEPORTIO_VERSION_PATCH);
    const int found = Init();
    printf("Init() = %d\n", found);
    printf("LitTension(0, 10) = %+.4f\n", LitTension(0, 10));
    printf("LitTension(1, 10) = %+.4f\n", LitTension(1, 10));
    return 0;
}
