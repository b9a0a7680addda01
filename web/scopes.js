// The six channels, each a button with its scope: the channel's own
// waveform as the worklet last posted it, or, where the module cannot give
// a channel's signal alone, its level. Pressing a channel mutes it or brings
// it back, where the module can leave channels out of the mix.
const CHANNELS = 6;
export const EVERY_CHANNEL = (1 << CHANNELS) - 1;
// A channel alone is quiet beside the full scale of the mix: its waveform
// is drawn this many times larger (and clipped at the edges).
const WAVE_GAIN = 4;
const SILENCE = new Float32Array(1);

export class Scopes {
  // `group`: the element that holds the channels; `changed(mask)`: told the
  // audible channels (bit 0: channel 1) after each press.
  constructor(group, changed) {
    this.audible = EVERY_CHANNEL;
    this.changed = changed;
    this.drawn = false;
    this.fallen = new Float32Array(CHANNELS); // the levels as drawn, falling slowly
    this.buttons = Array.from({ length: CHANNELS }, (_, channel) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'channel';
      button.setAttribute('aria-label', `Mute channel ${channel + 1}`);
      button.setAttribute('aria-pressed', 'false');
      button.append(document.createElement('canvas'));
      const number = document.createElement('span');
      number.textContent = String(channel + 1);
      number.setAttribute('aria-hidden', 'true');
      button.append(number);
      button.addEventListener('click', () => this.toggle(channel));
      return button;
    });
    group.replaceChildren(...this.buttons);
  }

  toggle(channel) {
    this.audible ^= 1 << channel;
    this.buttons[channel].setAttribute('aria-pressed', String(!(this.audible & (1 << channel))));
    this.drawn = false;
    this.changed(this.audible);
  }

  // Draws each channel from { playing, levels, scopes } (scopes: six runs of
  // samples one after the other, or null); nothing moves, and nothing is
  // drawn, while the sound stands and the levels have fallen.
  draw({ playing, levels, scopes }) {
    const resized = this.buttons.some(({ firstChild: canvas }) => fit(canvas));
    if (this.drawn && !resized && !playing && this.fallen.every((level) => level === 0)) return;
    this.drawn = true;
    const style = getComputedStyle(document.documentElement);
    const colours = { line: style.getPropertyValue('--line'), accent: style.getPropertyValue('--accent') };
    const frames = scopes ? scopes.length / CHANNELS : 0;
    this.buttons.forEach(({ firstChild: canvas }, channel) => {
      const target = playing ? levels[channel] / 255 : 0;
      this.fallen[channel] = Math.max(target, this.fallen[channel] > 0.01 ? this.fallen[channel] * 0.85 : 0);
      const g = canvas.getContext('2d');
      g.clearRect(0, 0, canvas.width, canvas.height);
      if (!scopes) level(g, canvas, this.fallen[channel], colours);
      else wave(g, canvas, playing ? scopes.subarray(channel * frames, (channel + 1) * frames) : SILENCE, colours);
    });
  }
}

// Sizes a canvas to its place on the screen; true if that changed it.
function fit(canvas) {
  const width = Math.round(canvas.clientWidth * devicePixelRatio);
  const height = Math.round(canvas.clientHeight * devicePixelRatio);
  if (canvas.width === width && canvas.height === height) return false;
  Object.assign(canvas, { width, height });
  return true;
}

function wave(g, { width, height }, samples, colours) {
  g.strokeStyle = colours.line;
  g.beginPath();
  g.moveTo(0, height / 2);
  g.lineTo(width, height / 2);
  g.stroke();
  g.strokeStyle = colours.accent;
  g.lineWidth = Math.max(1, devicePixelRatio);
  g.beginPath();
  for (let x = 0; x < width; x++) {
    const sample = samples[Math.floor((x * samples.length) / width)] * WAVE_GAIN;
    const y = (height / 2) * (1 - Math.max(-1, Math.min(1, sample)));
    if (x === 0) g.moveTo(x, y);
    else g.lineTo(x, y);
  }
  g.stroke();
}

function level(g, { width, height }, fallen, colours) {
  g.fillStyle = colours.line;
  g.fillRect(0, 0, width, height);
  g.fillStyle = colours.accent;
  g.fillRect(0, height * (1 - fallen), width, height * fallen);
}
