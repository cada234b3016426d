package tarnvale.jdbc2;

/** In-place conversions the native stream reader asks for. */
public final class TNVDataConvert {
    private static final byte[] HEX = "0123456789ABCDEF".getBytes();

    private TNVDataConvert() {}

    /** len bytes at src[soff] as 2 * len hex digits at dst[doff]. */
    public static boolean Bin2Hex(byte[] src, int soff, int len, byte[] dst, int doff) {
        if (src == null || dst == null || soff < 0 || len < 0 || doff < 0 || soff + len > src.length
                || doff + 2L * len > dst.length)
            return false;
        byte[] copy = java.util.Arrays.copyOfRange(src, soff, soff + len);
        for (int i = 0; i < len; i++) {
            dst[doff + 2 * i] = HEX[(copy[i] >> 4) & 15];
            dst[doff + 2 * i + 1] = HEX[copy[i] & 15];
        }
        return true;
    }

    /** Two-byte Unicode (high byte first) to one byte a character. */
    public static void Uni2Ascii(byte[] src, int len, byte[] dst, int doff) {
        for (int i = 0; i + 1 < len; i += 2)
            dst[doff + i / 2] = src[i + 1];
    }

    static int digit(byte b) {
        int c = b & 0xFF;
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    }

    public static void Hex2Bin(byte[] src, int len, byte[] dst, int doff) {
        for (int i = 0; i + 1 < len; i += 2)
            dst[doff + i / 2] = (byte) (digit(src[i]) << 4 | digit(src[i + 1]));
    }

    /** Unicode hexadecimal text (two bytes a digit) to bytes. */
    public static void UHex2Bin(byte[] src, int len, byte[] dst, int doff) {
        for (int i = 0; i + 3 < len; i += 4)
            dst[doff + i / 4] = (byte) (digit(src[i + 1]) << 4 | digit(src[i + 3]));
    }
}
