import { Component, useEffect } from 'react';

// Tells the root which snapshot its panel last drew to the end.
function Drawn({ snapshot, onDrawn }) {
  useEffect(() => onDrawn(snapshot), [snapshot, onDrawn]);
  return null;
}

// Keeps a snapshot that cannot be drawn from unmounting the whole page for
// good: the failure is handed to the root (which then draws its last good
// snapshot under its banner), and the next snapshot is drawn afresh.
export default class DrawGuard extends Component {
  constructor(props) {
    super(props);
    this.state = { failed: false, snapshot: props.snapshot };
  }

  static getDerivedStateFromError() {
    return { failed: true };
  }

  static getDerivedStateFromProps(props, state) {
    if (props.snapshot === state.snapshot) return null;
    return { failed: false, snapshot: props.snapshot };
  }

  componentDidCatch(error) {
    console.error(error);
    this.props.onFailure(this.state.snapshot);
  }

  render() {
    if (this.state.failed) return null;
    return (
      <>
        {this.props.children}
        <Drawn snapshot={this.props.snapshot} onDrawn={this.props.onDrawn} />
      </>
    );
  }
}
