// Devices for an SPI port (attach with board.models.spi0.attach(device)):
// transfer(word, bits) gives the word shifted back for each frame, select(active)
// hears the port's chip select.
//
// - 'loopback': MISO wired to MOSI outside the chip: every frame comes back.
// - 'high': MISO held high: every frame reads all ones.
// - 'low': MISO held low: every frame reads 0.

export const SPI_DEVICE_KINDS = ['loopback', 'high', 'low'];

/** A device from its command-line name. */
export function makeSpiDevice(kind) {
  switch (kind) {
    case 'loopback': return { transfer: (word) => word };
    case 'high': return { transfer: (word, bits) => (1 << bits) - 1 };
    case 'low': return { transfer: () => 0 };
    default:
      throw new Error(`unknown SPI device '${kind}'; use one of ${SPI_DEVICE_KINDS.join(', ')}`);
  }
}
