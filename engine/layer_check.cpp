// Linked against one engine layer in full and the layers below it: the build fails
// here when that layer calls into a layer above it.
int main() {
    return 0;
}
